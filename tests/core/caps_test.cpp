// Capability queries through the shared library: listings, argument tests,
// exact error codes and texts, and that a failing query leaves the caller's
// pointer alone and allocates nothing.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <functional>
#include <string>
#include <vector>

#include "heap_probe.h"

namespace {

using zelaudio::test::heap_in_use;

// Stands for "never written": a failing call must leave the pointer at it.
gint sentinel_storage;
// The pointer itself is constant, and its address lies in static storage, so it cannot be equal to
// an array that a query allocated.
gint *const kSentinel = &sentinel_storage;

// Copies the array into a vector and frees it, so the caller must not use the pointer again. A
// count of zero or less gives an empty vector, where adding -1 to the pointer would make an
// invalid range.
std::vector<gint> take(gint *array, gint count) {
  std::vector<gint> values(array, array + (count > 0 ? count : 0));
  g_free(array);
  return values;
}

// ---- Sources, channels, codecs ------------------------------------------

TEST(Sources, AreTheSingleSourceNumberOne) {
  gint *sources = kSentinel;
  const gint count = zel_audio_get_sources(&sources);
  ASSERT_EQ(count, 1);
  // Has to stop the test: take() would otherwise hand the sentinel's static storage to g_free().
  ASSERT_NE(sources, kSentinel);
  EXPECT_EQ(take(sources, count), std::vector<gint>{1});
}

TEST(ChannelCapability, IsMonoForAnySourceNumber) {
  // Only 1 is a listed source. The others, among them 0, a negative number and the largest gint,
  // show that the query does not check the number.
  for (gint source : {1, 7, 0, -1, G_MAXINT}) {
    // Starts as stereo, so the mono expected below must have been written by the call.
    ZELAudioChannelCapability capability = ZEL_AUDIO_CHANNEL_STEREO;
    EXPECT_TRUE(zel_audio_get_channel_capability(source, &capability)) << source;
    EXPECT_EQ(capability, ZEL_AUDIO_CHANNEL_MONO) << source;
  }
}

TEST(Codecs, AreTheFiveIdentifiersInOrder) {
  ZELAudioCodec *codecs = nullptr;
  const gint count = zel_audio_get_codecs(&codecs);
  // Stops here on a wrong count, since the copy below reads that many entries from the array.
  ASSERT_EQ(count, 5);
  ASSERT_NE(codecs, nullptr);
  // Copied before the array is freed, so that the comparison works on memory the test still owns.
  const std::vector<ZELAudioCodec> listed(codecs, codecs + count);
  g_free(codecs);
  EXPECT_EQ(listed, (std::vector<ZELAudioCodec>{ZEL_AUDIO_CODEC_RAW, ZEL_AUDIO_CODEC_G711,
                                                ZEL_AUDIO_CODEC_G726, ZEL_AUDIO_CODEC_AAC,
                                                ZEL_AUDIO_CODEC_OPUS}));
}

// ---- Sample rates per codec -------------------------------------------------

struct SampleRatesCase {
  // Used as the test's name by the function at the end of the instantiation, so it keeps to
  // letters, digits and underscores.
  const char *name;
  ZELAudioCodec codec;
  std::vector<gint> rates;
};

class SampleRates : public testing::TestWithParam<SampleRatesCase> {};

TEST_P(SampleRates, ListTheCodecsRatesInOrder) {
  // Starts at the sentinel, so a query that returns a count but stores no array is told apart from
  // one that does.
  gint *rates = kSentinel;
  GError *error = nullptr;
  const gint count = zel_audio_get_samplerates(&rates, GetParam().codec, &error);
  EXPECT_EQ(error, nullptr);
  // Frees an error that should not be there, so a failed check above does not leak it as well. It
  // does nothing when the pointer is null.
  g_clear_error(&error);
  // Compared before take(), which would read past the array if the query returned too large a
  // count.
  ASSERT_EQ(count, static_cast<gint>(GetParam().rates.size()));
  ASSERT_NE(rates, kSentinel);
  EXPECT_EQ(take(rates, count), GetParam().rates);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, SampleRates,
    testing::Values(SampleRatesCase{"raw", ZEL_AUDIO_CODEC_RAW, {8000, 16000, 32000, 48000}},
                    SampleRatesCase{"g711", ZEL_AUDIO_CODEC_G711, {8000}},
                    SampleRatesCase{"g726", ZEL_AUDIO_CODEC_G726, {8000}},
                    SampleRatesCase{"aac", ZEL_AUDIO_CODEC_AAC, {8000, 16000, 32000, 48000}},
                    SampleRatesCase{"opus", ZEL_AUDIO_CODEC_OPUS, {8000, 16000, 32000, 48000}}),
    [](const testing::TestParamInfo<SampleRatesCase> &info) {
      return std::string(info.param.name);
    });

// ---- Bit rates per codec and sample rate ----------------------------------

struct BitRatesCase {
  const char *name;
  ZELAudioCodec codec;
  // Signed and not limited to the listed rates: the table also passes 44100, 0 and -1 for codecs
  // that ignore it.
  gint sample_rate;
  std::vector<gint> rates;
};

class BitRates : public testing::TestWithParam<BitRatesCase> {};

// The vectors are compared in order, so the right rates in another order fail too.
TEST_P(BitRates, ListTheAcceptedRatesInAscendingOrder) {
  const auto &c = GetParam();
  gint *rates = kSentinel;
  GError *error = nullptr;
  const gint count = zel_audio_get_bitrates(&rates, c.codec, c.sample_rate, &error);
  EXPECT_EQ(error, nullptr);
  g_clear_error(&error);
  ASSERT_EQ(count, static_cast<gint>(c.rates.size()));
  ASSERT_NE(rates, kSentinel);
  EXPECT_EQ(take(rates, count), c.rates);
}

// AAC and Opus share these four lists, one for each sample rate, so a change here alters what is
// expected of both. The lowest rate offered rises with the sample rate, from 8000 here to 32000 at
// 48000 Hz.
const std::vector<gint> kAac8000{8000, 12000, 16000, 24000, 32000};
const std::vector<gint> kAac16000{12000, 16000, 24000, 32000, 48000, 64000};
const std::vector<gint> kAac32000{16000, 24000, 32000, 48000, 64000, 128000};
const std::vector<gint> kAac48000{32000, 48000, 64000, 128000};

// Raw, G.711 and G.726 have fixed bit rates: the sample rate, even an
// unsupported one, is not looked at.
INSTANTIATE_TEST_SUITE_P(
    Codecs, BitRates,
    testing::Values(BitRatesCase{"raw_8000", ZEL_AUDIO_CODEC_RAW, 8000, {768000}},
                    BitRatesCase{"raw_44100", ZEL_AUDIO_CODEC_RAW, 44100, {768000}},
                    BitRatesCase{"g711_8000", ZEL_AUDIO_CODEC_G711, 8000, {64000}},
                    BitRatesCase{"g711_minus1", ZEL_AUDIO_CODEC_G711, -1, {64000}},
                    BitRatesCase{"g726_8000", ZEL_AUDIO_CODEC_G726, 8000, {24000, 32000}},
                    BitRatesCase{"g726_0", ZEL_AUDIO_CODEC_G726, 0, {24000, 32000}},
                    BitRatesCase{"aac_8000", ZEL_AUDIO_CODEC_AAC, 8000, kAac8000},
                    BitRatesCase{"aac_16000", ZEL_AUDIO_CODEC_AAC, 16000, kAac16000},
                    BitRatesCase{"aac_32000", ZEL_AUDIO_CODEC_AAC, 32000, kAac32000},
                    BitRatesCase{"aac_48000", ZEL_AUDIO_CODEC_AAC, 48000, kAac48000},
                    BitRatesCase{"opus_8000", ZEL_AUDIO_CODEC_OPUS, 8000, kAac8000},
                    BitRatesCase{"opus_16000", ZEL_AUDIO_CODEC_OPUS, 16000, kAac16000},
                    BitRatesCase{"opus_32000", ZEL_AUDIO_CODEC_OPUS, 32000, kAac32000},
                    BitRatesCase{"opus_48000", ZEL_AUDIO_CODEC_OPUS, 48000, kAac48000}),
    [](const testing::TestParamInfo<BitRatesCase> &info) { return std::string(info.param.name); });

// ---- Failing queries --------------------------------------------------------

constexpr char kCodecText[] = "Specified codec is not supported";
// Neither this value nor the next is one of the five codecs. C++ does not convert an integer to an
// enumeration by itself, hence the casts.
const auto kBadLow = static_cast<ZELAudioCodec>(-1);
const auto kBadHigh = static_cast<ZELAudioCodec>(5);

struct FailureCase {
  const char *name;
  // Calls the query with the given array location (or none) and error location.
  std::function<gint(gint **, GError **)> call;
  // Compared with the error's code only after its domain, because a GLib error code has a meaning
  // only within its domain.
  gint code;
  const char *message;
};

// Each row runs through both tests below, once with a place for the error and once without.
class FailingQuery : public testing::TestWithParam<FailureCase> {
 protected:
  // The first use of the error domain registers its quark, a one-time GLib
  // allocation that is not the query's.
  void SetUp() override { zel_audio_error_quark(); }
};

TEST_P(FailingQuery, ReturnsMinusOneWithTheExactCodeAndText) {
  gint *array = kSentinel;
  GError *error = nullptr;
  // The call gets the address of a pointer that holds the sentinel, so an array stored before the
  // arguments were tested would be noticed.
  EXPECT_EQ(GetParam().call(&array, &error), -1);
  EXPECT_EQ(array, kSentinel);
  // The checks that follow read through the pointer, so a query that set no error has to end the
  // test here.
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, ZEL_AUDIO_ERROR);
  EXPECT_EQ(error->code, GetParam().code);
  EXPECT_STREQ(error->message, GetParam().message);
  // The error belongs to the caller once the query has returned.
  g_error_free(error);
}

// A null error location is allowed in GLib's convention: the query then reports its failure by the
// return value alone, and no error may be built and left behind.
TEST_P(FailingQuery, WithoutAnErrorLocationAllocatesNothing) {
  gint *array = kSentinel;
  // Only the query stands between the two readings. The checks wait until both are taken, because
  // GoogleTest may allocate memory of its own.
  const std::size_t before = heap_in_use();
  const gint result = GetParam().call(&array, nullptr);
  const std::size_t after = heap_in_use();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(array, kSentinel);
  EXPECT_EQ(after, before);
}

// The codec cases share one text, while the sample rate cases repeat the number they were given.
// Each lambda fixes the codec and rate and passes on the two locations, so both tests can call
// every query in the same way.
INSTANTIATE_TEST_SUITE_P(
    Queries, FailingQuery,
    testing::Values(
        FailureCase{"samplerates_codec_minus1",
                    [](gint **a, GError **e) { return zel_audio_get_samplerates(a, kBadLow, e); },
                    ZEL_AUDIO_ERROR_CODEC_NOT_SUPPORTED, kCodecText},
        FailureCase{"samplerates_codec_5",
                    [](gint **a, GError **e) { return zel_audio_get_samplerates(a, kBadHigh, e); },
                    ZEL_AUDIO_ERROR_CODEC_NOT_SUPPORTED, kCodecText},
        FailureCase{
            "bitrates_codec_minus1",
            [](gint **a, GError **e) { return zel_audio_get_bitrates(a, kBadLow, 8000, e); },
            ZEL_AUDIO_ERROR_CODEC_NOT_SUPPORTED, kCodecText},
        // The codec is tested before the sample rate.
        FailureCase{"bitrates_codec_5_bad_rate",
                    [](gint **a, GError **e) { return zel_audio_get_bitrates(a, kBadHigh, 1, e); },
                    ZEL_AUDIO_ERROR_CODEC_NOT_SUPPORTED, kCodecText},
        FailureCase{"bitrates_aac_44100",
                    [](gint **a, GError **e) {
                      // 44100 is refused for AAC although the same rate is accepted for raw, whose
                      // bit rate does not depend on it.
                      return zel_audio_get_bitrates(a, ZEL_AUDIO_CODEC_AAC, 44100, e);
                    },
                    ZEL_AUDIO_ERROR_SAMPLERATE_NOT_SUPPORTED,
                    "The samplerate: 44100 is not supported for the specified codec"},
        FailureCase{"bitrates_opus_0",
                    [](gint **a, GError **e) {
                      // Zero gets the same error as any other rate that is not listed; it does not
                      // mean a default.
                      return zel_audio_get_bitrates(a, ZEL_AUDIO_CODEC_OPUS, 0, e);
                    },
                    ZEL_AUDIO_ERROR_SAMPLERATE_NOT_SUPPORTED,
                    "The samplerate: 0 is not supported for the specified codec"},
        FailureCase{"bitrates_aac_minus16000",
                    [](gint **a, GError **e) {
                      // 16000 is a listed rate, so only the sign makes this one wrong, and the
                      // message must print it as a signed number.
                      return zel_audio_get_bitrates(a, ZEL_AUDIO_CODEC_AAC, -16000, e);
                    },
                    ZEL_AUDIO_ERROR_SAMPLERATE_NOT_SUPPORTED,
                    "The samplerate: -16000 is not supported for the specified codec"}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

}  // namespace
