// The daemon's reading of OPEN lines, without a socket: what it accepts,
// what it refuses and with which code, for every table rule and every
// malformed line.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "open_params.h"

namespace zelaudio::mediad {
namespace {

// The pairs the library sends, in its order, for the usual cases.
constexpr char kRaw16k[] =
    "&audiosamplerate=16000&audiocodec=raw&audiochannel=1&audio=1&audionbrofchannels=1";
constexpr char kAacDefault[] =
    "adtsenabled=1&audiobitrate=128000&audiosamplerate=48000&audiocodec=aac&audiochannel=1&audio=1&"
    "audionbrofchannels=1";

std::string params(const std::string &codec, int bit_rate, int rate, int source = 1,
                   int channels = 1) {
  std::string s = bit_rate >= 0 ? "audiobitrate=" + std::to_string(bit_rate) : "";
  return s + "&audiosamplerate=" + std::to_string(rate) + "&audiocodec=" + codec +
         "&audiochannel=" + std::to_string(source) +
         "&audio=1&audionbrofchannels=" + std::to_string(channels);
}

struct Accepted {
  std::string parameters;
  Codec codec;
  int sample_rate;
  int bit_rate;
  bool adts;
};

class AcceptedTest : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedTest, GivesTheRequest) {
  const Accepted &a = GetParam();
  const OpenResult result = parse_open_line("OPEN audio " + a.parameters + "\n");
  const auto *request = std::get_if<OpenRequest>(&result);
  ASSERT_NE(request, nullptr) << std::get<Refusal>(result).reason;
  EXPECT_EQ(request->codec, a.codec);
  EXPECT_EQ(request->sample_rate, a.sample_rate);
  EXPECT_EQ(request->bit_rate, a.bit_rate);
  EXPECT_EQ(request->adts, a.adts);
  EXPECT_EQ(request->source, 1);
  EXPECT_EQ(request->channels, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AcceptedTest,
    testing::Values(Accepted{kRaw16k, Codec::raw, 16000, 0, false},
                    Accepted{kAacDefault, Codec::aac, 48000, 128000, true},
                    Accepted{params("g711", 64000, 8000), Codec::g711, 8000, 64000, false},
                    Accepted{params("g726", 24000, 8000), Codec::g726, 8000, 24000, false},
                    Accepted{params("g726", 32000, 8000), Codec::g726, 8000, 32000, false},
                    Accepted{params("opus", 32000, 48000), Codec::opus, 48000, 32000, false},
                    Accepted{params("opus", 128000, 32000), Codec::opus, 32000, 128000, false},
                    Accepted{params("aac", 8000, 8000), Codec::aac, 8000, 8000, false},
                    Accepted{params("aac", 64000, 16000) + "&adtsenabled=0", Codec::aac, 16000,
                             64000, false},
                    // Keys in any order.
                    Accepted{"audio=1&audionbrofchannels=1&audiocodec=opus&audiochannel=1&"
                             "audiosamplerate=16000&audiobitrate=12000",
                             Codec::opus, 16000, 12000, false}));

struct Refused {
  const char *why;
  std::string line;  // a whole OPEN line
  RefusalKind kind;
};

std::ostream &operator<<(std::ostream &out, const Refused &r) {
  return out << r.why;
}

std::string open(const std::string &p) {
  return "OPEN audio " + p + "\n";
}

class RefusedTest : public testing::TestWithParam<Refused> {};

TEST_P(RefusedTest, NamesTheCause) {
  const Refused &r = GetParam();
  const OpenResult result = parse_open_line(r.line);
  const auto *refusal = std::get_if<Refusal>(&result);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->kind, r.kind) << refusal->reason;
  EXPECT_FALSE(refusal->reason.empty());
  EXPECT_EQ(refusal->reason.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RefusedTest,
    testing::Values(
        Refused{"source_2", open(params("raw", -1, 48000, 2)), RefusalKind::source},
        Refused{"source_0", open(params("opus", 32000, 48000, 0)), RefusalKind::source},
        Refused{"stereo", open(params("aac", 32000, 48000, 1, 2)), RefusalKind::channels},
        Refused{"no_channels", open(params("raw", -1, 8000, 1, 0)), RefusalKind::channels},
        Refused{"g711_bit_rate", open(params("g711", 32000, 8000)), RefusalKind::bit_rate},
        Refused{"g726_16000", open(params("g726", 16000, 8000)), RefusalKind::bit_rate},
        Refused{"raw_with_bit_rate", open(params("raw", 768000, 48000)), RefusalKind::bit_rate},
        Refused{"raw_44100", open(params("raw", -1, 44100)), RefusalKind::sample_rate},
        Refused{"g711_16000", open(params("g711", 64000, 16000)), RefusalKind::sample_rate},
        Refused{"aac_48000_8000", open(params("aac", 8000, 48000)), RefusalKind::combination},
        Refused{"opus_44100", open(params("opus", 176400, 44100)), RefusalKind::combination},
        Refused{"opus_8000_48000", open(params("opus", 48000, 8000)), RefusalKind::combination},
        // The library's order of tests decides between two faults.
        Refused{"bit_rate_before_source", open(params("g726", 16000, 8000, 2)),
                RefusalKind::bit_rate},
        Refused{"source_before_channels", open(params("raw", -1, 8000, 3, 2)), RefusalKind::source},
        Refused{"unknown_key", open(params("raw", -1, 8000) + "&file=/etc/passwd"),
                RefusalKind::unknown_key},
        Refused{"duplicate_key", open(params("raw", -1, 8000) + "&audiosamplerate=8000"),
                RefusalKind::duplicate_key},
        Refused{"missing_rate", open("audiocodec=raw&audiochannel=1&audio=1&audionbrofchannels=1"),
                RefusalKind::missing_key},
        Refused{"missing_bit_rate", open(params("opus", -1, 48000)), RefusalKind::missing_key},
        Refused{"adts_for_opus", open(params("opus", 32000, 48000) + "&adtsenabled=1"),
                RefusalKind::unknown_key},
        Refused{"adts_2", open(params("aac", 32000, 48000) + "&adtsenabled=2"),
                RefusalKind::bad_value},
        Refused{"audio_0",
                open("audiosamplerate=8000&audiocodec=raw&audiochannel=1&audio=0&"
                     "audionbrofchannels=1"),
                RefusalKind::bad_value},
        Refused{"rate_not_a_number", open(params("raw", -1, 8000) + "x"), RefusalKind::bad_value},
        Refused{"rate_overflow",
                open("audiosamplerate=99999999999&audiocodec=raw&audiochannel=1&"
                     "audio=1&audionbrofchannels=1"),
                RefusalKind::bad_value},
        Refused{"unknown_codec", open(params("mp3", 32000, 48000)), RefusalKind::codec},
        Refused{"pair_without_equals", open("audiocodec"), RefusalKind::syntax},
        Refused{"service", "OPEN video " + params("raw", -1, 8000) + "\n", RefusalKind::service},
        Refused{"not_open", "PULL\n", RefusalKind::syntax},
        Refused{"no_parameters", "OPEN audio\n", RefusalKind::syntax},
        Refused{"space_in_parameters", open(params("raw", -1, 8000) + " x"), RefusalKind::syntax},
        Refused{"nul_byte", std::string("OPEN audio audio=1\0&x", 22), RefusalKind::syntax},
        Refused{"too_long", open(params("raw", -1, 8000) + std::string(1100, '&')),
                RefusalKind::syntax}),
    [](const auto &info) { return std::string(info.param.why); });

TEST(Ack, IsSixteenBytesOkOrErrWithTheDiagnosisCode) {
  const auto ok = accept_ack();
  EXPECT_EQ(std::string(ok.data(), 2), "OK");
  for (std::size_t i = 2; i < ok.size(); ++i) EXPECT_EQ(ok[i], '\0');

  const std::pair<RefusalKind, std::string> expected[] = {
      {RefusalKind::source, "ERR 3 source"},      {RefusalKind::channels, "ERR 4 channels"},
      {RefusalKind::bit_rate, "ERR 5 bitrate"},   {RefusalKind::sample_rate, "ERR 6 samplerate"},
      {RefusalKind::combination, "ERR 7 window"}, {RefusalKind::refused, "ERR 0 refused"},
      {RefusalKind::unknown_key, "ERR 0 key"},
  };
  for (const auto &[kind, text] : expected) {
    const auto ack = refusal_ack(kind);
    EXPECT_EQ(std::string(ack.data(), text.size()), text);
    EXPECT_NE(std::string(ack.data(), 2), "OK");
    for (std::size_t i = text.size(); i < ack.size(); ++i) EXPECT_EQ(ack[i], '\0') << text;
  }
}

}  // namespace
}  // namespace zelaudio::mediad
