// The fixed codec and rate tables and the sample-rate test, read through the
// library's internal functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tables.h"

namespace {

using zelaudio::bitrate_window;
using zelaudio::check_samplerate;
using zelaudio::codec_wire_name;

// Checks three lookups: a codec's wire name, the bit rates allowed at a sample rate, and whether a
// codec accepts a sample rate. Known inputs are compared with values written out here, and sample
// rates outside the table must give an empty optional or a formatted error. The four valid sample
// rates appear both in the window cases and in the acceptance loop, so a change to the table has
// to be made in both places.
constexpr ZELAudioCodec kAllCodecs[] = {ZEL_AUDIO_CODEC_RAW, ZEL_AUDIO_CODEC_G711,
                                        ZEL_AUDIO_CODEC_G726, ZEL_AUDIO_CODEC_AAC,
                                        ZEL_AUDIO_CODEC_OPUS};

// ---- Codec wire names ----------------------------------------------------

struct WireNameCase {
  ZELAudioCodec codec;
  // Also serves as the generated test's name, so it must stay unique and alphanumeric.
  const char *wire_name;
};

class CodecWireName : public testing::TestWithParam<WireNameCase> {};

TEST_P(CodecWireName, IsTheNameTheDaemonExpects) {
  EXPECT_STREQ(codec_wire_name(GetParam().codec), GetParam().wire_name);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecWireName,
                         testing::Values(WireNameCase{ZEL_AUDIO_CODEC_RAW, "raw"},
                                         WireNameCase{ZEL_AUDIO_CODEC_G711, "g711"},
                                         WireNameCase{ZEL_AUDIO_CODEC_G726, "g726"},
                                         WireNameCase{ZEL_AUDIO_CODEC_AAC, "aac"},
                                         WireNameCase{ZEL_AUDIO_CODEC_OPUS, "opus"}),
                         [](const testing::TestParamInfo<WireNameCase> &info) {
                           return std::string(info.param.wire_name);
                         });

// ---- Bit-rate windows of AAC and Opus -------------------------------------

struct WindowCase {
  gint sample_rate;
  // Order counts, because the vectors are compared element by element.
  std::vector<gint> bit_rates;
};

class BitRateWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(BitRateWindow, HoldsExactlyTheRatesOfItsSampleRate) {
  const auto window = bitrate_window(GetParam().sample_rate);
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(window.has_value());
  // Copies the whole window, so a surplus rate fails as surely as a missing one: for 48000 it must
  // be exactly 32000, 48000, 64000 and 128000.
  EXPECT_EQ(std::vector<gint>(window->begin(), window->end()), GetParam().bit_rates);
}

INSTANTIATE_TEST_SUITE_P(
    SampleRates, BitRateWindow,
    testing::Values(WindowCase{8000, {8000, 12000, 16000, 24000, 32000}},
                    WindowCase{16000, {12000, 16000, 24000, 32000, 48000, 64000}},
                    WindowCase{32000, {16000, 24000, 32000, 48000, 64000, 128000}},
                    WindowCase{48000, {32000, 48000, 64000, 128000}}),
    [](const testing::TestParamInfo<WindowCase> &info) {
      return std::to_string(info.param.sample_rate);
    });

TEST(BitRateWindowAbsent, ForEveryRateOutsideTheSampleRateTable) {
  // 8001 lies one above a valid rate, and 128000 is valid only as a bit rate. G_MAXINT and
  // G_MININT are the ends of the type.
  for (gint rate : {0, -8000, 8001, 11025, 44100, 96000, 128000, G_MAXINT, G_MININT})
    EXPECT_FALSE(bitrate_window(rate).has_value()) << "sample rate " << rate;
}

// ---- The sample-rate test ---------------------------------------------------

TEST(CheckSamplerate, AcceptsEveryTableRateForEveryCodecWithoutAnError) {
  for (ZELAudioCodec codec : kAllCodecs) {
    for (gint rate : {8000, 16000, 32000, 48000}) {
      // Fresh for each pair, since GLib expects an error location to hold NULL before a call.
      GError *error = nullptr;
      EXPECT_TRUE(check_samplerate(codec, rate, &error)) << codec << " at " << rate;
      EXPECT_EQ(error, nullptr);
      g_clear_error(&error);
    }
  }
}

struct RejectCase {
  const char *name;
  ZELAudioCodec codec;
  gint sample_rate;
  // The full text, including the newline at its end.
  const char *message;
};

class CheckSamplerateRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(CheckSamplerateRejects, WithCode6NamingTheRateAndTheCodec) {
  const auto &c = GetParam();
  GError *error = nullptr;
  EXPECT_FALSE(check_samplerate(c.codec, c.sample_rate, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, zel_audio_error_quark());
  EXPECT_EQ(error->code, ZEL_AUDIO_ERROR_SAMPLERATE_NOT_SUPPORTED);
  EXPECT_STREQ(error->message, c.message);
  g_error_free(error);
}

// A NULL location is how a GLib caller declines the details; the result must still be false, with
// nothing written through the pointer.
TEST_P(CheckSamplerateRejects, AlsoWithoutAnErrorLocation) {
  EXPECT_FALSE(check_samplerate(GetParam().codec, GetParam().sample_rate, nullptr));
}

// Each codec appears once, with a different kind of wrong rate. The negative ones also check that
// the sign is printed: G_MININT must come out as -2147483648.
INSTANTIATE_TEST_SUITE_P(
    Rates, CheckSamplerateRejects,
    testing::Values(RejectCase{"raw_44100", ZEL_AUDIO_CODEC_RAW, 44100,
                               "Wrong samplerate: 44100 for codec: raw\n"},
                    RejectCase{"g711_0", ZEL_AUDIO_CODEC_G711, 0,
                               "Wrong samplerate: 0 for codec: g711\n"},
                    RejectCase{"g726_minus8000", ZEL_AUDIO_CODEC_G726, -8000,
                               "Wrong samplerate: -8000 for codec: g726\n"},
                    RejectCase{"aac_8001", ZEL_AUDIO_CODEC_AAC, 8001,
                               "Wrong samplerate: 8001 for codec: aac\n"},
                    RejectCase{"opus_min", ZEL_AUDIO_CODEC_OPUS, G_MININT,
                               "Wrong samplerate: -2147483648 for codec: opus\n"}),
    [](const testing::TestParamInfo<RejectCase> &info) { return std::string(info.param.name); });

}  // namespace
