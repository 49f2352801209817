// Opening capture streams through the shared library against the scripted
// daemon: the exact OPEN line and the resolved properties of every codec,
// the acknowledgements that are refused, and the one error that explains a
// refusal, in the order the diagnosis runs.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <algorithm>
#include <memory>
#include <string>

#include "capability.h"
#include "fake_daemon.h"
#include "test_namespace.h"

namespace {

using zelaudio::test::Ack;
using zelaudio::test::answering;
using zelaudio::test::FakeDaemon;
using zelaudio::test::Script;

using OpenCall = ZELAudioStream *(*)(GError **);

// Fixture for the tests without a table. The check belongs in SetUp because each FakeDaemon
// removes and rebinds the fixed socket path as soon as it is constructed.
class DaemonTest : public testing::Test {
 protected:
  void SetUp() override { zelaudio::test::require_test_namespace(); }
};

// The same check for tests that run over a table. Each case type gives a class of its own, so the
// aliases below name separate test suites.
template <typename Case>
class DaemonTableTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { zelaudio::test::require_test_namespace(); }
};

// Parameters go in unchanged: those of the raw codec begin with "&", so their line reads "OPEN
// audio &audiosamplerate=...".
std::string open_line(const std::string &parameters) {
  return "OPEN audio " + parameters + "\n";
}

// ---- Accepted opens: the line sent and the properties resolved -------------

struct OpenCase {
  const char *name;
  // A lambda without captures converts to this plain function pointer, so each row can hold its
  // own call.
  OpenCall open;
  const char *parameters;
  // The bitrate expected after resolving. Raw gives 16 times the rate whatever the channels: 48000
  // becomes 768000 in stereo too. Where AAC and Opus are given none, it is four times the rate,
  // 16000 becoming 64000, except at 48000, where it is 128000 and not 192000.
  gint bitrate;
  gint samplerate;
  // For G.711 and G.726 this is the bitrate divided by the rate of 8000: 64000 gives 8, 24000
  // gives 3. The other codecs report 16.
  gint bit_depth;
  ZELAudioCodec codec;
  // A gint and not the enumeration, so that a row can hold -1. The line carries this value plus
  // one as audionbrofchannels, so -1 is sent as 0.
  gint capability;
};

constexpr auto kMono = ZEL_AUDIO_CHANNEL_MONO;
constexpr auto kStereo = ZEL_AUDIO_CHANNEL_STEREO;

// Requests the tables reject are sent all the same; a daemon that accepts
// them gives a working stream.
const OpenCase kOpenCases[] = {
    {"RawDefaults", [](GError **e) { return zel_audio_open_pcm_16_stream(-1, 0, kMono, e); },
     "&audiosamplerate=48000&audiocodec=raw&audiochannel=1&audio=1&audionbrofchannels=1", 768000,
     48000, 16, ZEL_AUDIO_CODEC_RAW, kMono},
    {"Raw16000", [](GError **e) { return zel_audio_open_pcm_16_stream(-1, 16000, kMono, e); },
     "&audiosamplerate=16000&audiocodec=raw&audiochannel=1&audio=1&audionbrofchannels=1", 256000,
     16000, 16, ZEL_AUDIO_CODEC_RAW, kMono},
    {"Raw44100Unchanged",
     [](GError **e) { return zel_audio_open_pcm_16_stream(1, 44100, kMono, e); },
     "&audiosamplerate=44100&audiocodec=raw&audiochannel=1&audio=1&audionbrofchannels=1", 705600,
     44100, 16, ZEL_AUDIO_CODEC_RAW, kMono},
    {"RawNegativeRateIsDefault",
     [](GError **e) { return zel_audio_open_pcm_16_stream(1, -8000, kStereo, e); },
     "&audiosamplerate=48000&audiocodec=raw&audiochannel=1&audio=1&audionbrofchannels=2", 768000,
     48000, 16, ZEL_AUDIO_CODEC_RAW, kStereo},
    {"RawSourceZeroStays",
     [](GError **e) { return zel_audio_open_pcm_16_stream(0, 8000, kMono, e); },
     "&audiosamplerate=8000&audiocodec=raw&audiochannel=0&audio=1&audionbrofchannels=1", 128000,
     8000, 16, ZEL_AUDIO_CODEC_RAW, kMono},
    {"G711", [](GError **e) { return zel_audio_open_g711_stream(1, e); },
     "audiobitrate=64000&audiosamplerate=8000&audiocodec=g711&audiochannel=1&audio=1"
     "&audionbrofchannels=1",
     64000, 8000, 8, ZEL_AUDIO_CODEC_G711, kMono},
    {"G711SourceMinusTwoStays", [](GError **e) { return zel_audio_open_g711_stream(-2, e); },
     "audiobitrate=64000&audiosamplerate=8000&audiocodec=g711&audiochannel=-2&audio=1"
     "&audionbrofchannels=1",
     64000, 8000, 8, ZEL_AUDIO_CODEC_G711, kMono},
    {"G726Default", [](GError **e) { return zel_audio_open_g726_stream(0, -1, e); },
     "audiobitrate=32000&audiosamplerate=8000&audiocodec=g726&audiochannel=1&audio=1"
     "&audionbrofchannels=1",
     32000, 8000, 4, ZEL_AUDIO_CODEC_G726, kMono},
    {"G726At24000", [](GError **e) { return zel_audio_open_g726_stream(24000, 1, e); },
     "audiobitrate=24000&audiosamplerate=8000&audiocodec=g726&audiochannel=1&audio=1"
     "&audionbrofchannels=1",
     24000, 8000, 3, ZEL_AUDIO_CODEC_G726, kMono},
    {"G726At16000Kept", [](GError **e) { return zel_audio_open_g726_stream(16000, 1, e); },
     "audiobitrate=16000&audiosamplerate=8000&audiocodec=g726&audiochannel=1&audio=1"
     "&audionbrofchannels=1",
     16000, 8000, 2, ZEL_AUDIO_CODEC_G726, kMono},
    {"G726NegativeIsDefault", [](GError **e) { return zel_audio_open_g726_stream(-5, 1, e); },
     "audiobitrate=32000&audiosamplerate=8000&audiocodec=g726&audiochannel=1&audio=1"
     "&audionbrofchannels=1",
     32000, 8000, 4, ZEL_AUDIO_CODEC_G726, kMono},
    {"AacDefaults", [](GError **e) { return zel_audio_open_aac_stream(0, 0, -1, kMono, e); },
     "adtsenabled=1&audiobitrate=128000&audiosamplerate=48000&audiocodec=aac&audiochannel=1"
     "&audio=1&audionbrofchannels=1",
     128000, 48000, 16, ZEL_AUDIO_CODEC_AAC, kMono},
    {"Aac16000", [](GError **e) { return zel_audio_open_aac_stream(0, 16000, -1, kMono, e); },
     "adtsenabled=1&audiobitrate=64000&audiosamplerate=16000&audiocodec=aac&audiochannel=1"
     "&audio=1&audionbrofchannels=1",
     64000, 16000, 16, ZEL_AUDIO_CODEC_AAC, kMono},
    {"AacGivenRates",
     [](GError **e) { return zel_audio_open_aac_stream(24000, 8000, 1, kMono, e); },
     "adtsenabled=1&audiobitrate=24000&audiosamplerate=8000&audiocodec=aac&audiochannel=1"
     "&audio=1&audionbrofchannels=1",
     24000, 8000, 16, ZEL_AUDIO_CODEC_AAC, kMono},
    {"OpusDefaultsStereo",
     [](GError **e) { return zel_audio_open_opus_stream(0, 0, -1, kStereo, e); },
     "audiobitrate=128000&audiosamplerate=48000&audiocodec=opus&audiochannel=1&audio=1"
     "&audionbrofchannels=2",
     128000, 48000, 16, ZEL_AUDIO_CODEC_OPUS, kStereo},
    {"Opus8000", [](GError **e) { return zel_audio_open_opus_stream(-1, 8000, 1, kMono, e); },
     "audiobitrate=32000&audiosamplerate=8000&audiocodec=opus&audiochannel=1&audio=1"
     "&audionbrofchannels=1",
     32000, 8000, 16, ZEL_AUDIO_CODEC_OPUS, kMono},
    {"Opus32000", [](GError **e) { return zel_audio_open_opus_stream(0, 32000, 1, kMono, e); },
     "audiobitrate=128000&audiosamplerate=32000&audiocodec=opus&audiochannel=1&audio=1"
     "&audionbrofchannels=1",
     128000, 32000, 16, ZEL_AUDIO_CODEC_OPUS, kMono},
    {"Opus44100", [](GError **e) { return zel_audio_open_opus_stream(0, 44100, 1, kMono, e); },
     "audiobitrate=176400&audiosamplerate=44100&audiocodec=opus&audiochannel=1&audio=1"
     "&audionbrofchannels=1",
     176400, 44100, 16, ZEL_AUDIO_CODEC_OPUS, kMono},
    {"OpusNegativeCapability",
     [](GError **e) { return open_opus_with_capability(48000, 48000, 1, -1, e); },
     "audiobitrate=48000&audiosamplerate=48000&audiocodec=opus&audiochannel=1&audio=1"
     "&audionbrofchannels=0",
     48000, 48000, 16, ZEL_AUDIO_CODEC_OPUS, -1},
};

using Opened = DaemonTableTest<OpenCase>;

TEST_P(Opened, SendsTheExactOpenLineAndReportsTheResolvedProperties) {
  const OpenCase &c = GetParam();
  // The default script accepts the stream and has no replies, so after the acknowledgement the
  // daemon only records bytes until the client closes.
  FakeDaemon daemon(Script{});
  ASSERT_TRUE(daemon.listening());

  GError *error = nullptr;
  ZELAudioStream *stream = c.open(&error);
  // The message is read only if an error was set; a NULL stream with no error must fail the test,
  // not crash it.
  ASSERT_NE(stream, nullptr) << (error != nullptr ? error->message : "");
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(zel_audio_stream_get_bitrate(stream), c.bitrate);
  EXPECT_EQ(zel_audio_stream_get_samplerate(stream), c.samplerate);
  EXPECT_EQ(zel_audio_stream_get_bit_depth(stream), c.bit_depth);
  EXPECT_EQ(zel_audio_stream_get_period_time(stream), 64);
  // Starts from an unlikely value, so that a getter returning TRUE without writing would fail the
  // comparison below.
  ZELAudioCodec codec = static_cast<ZELAudioCodec>(-7);
  EXPECT_TRUE(zel_audio_stream_get_codec(stream, &codec));
  EXPECT_EQ(codec, c.codec);
  EXPECT_EQ(stream_capability(stream), c.capability);
  // A getter without a place to put its result has to return FALSE.
  EXPECT_FALSE(zel_audio_stream_get_codec(stream, nullptr));
  EXPECT_FALSE(zel_audio_stream_get_channel_capability(stream, nullptr));

  // Close comes before transcript(), which waits for the daemon to finish; with the stream still
  // open it would sit until the daemon's patience of five seconds ran out.
  EXPECT_TRUE(zel_audio_stream_close(stream, &error));
  // The exact match also shows that none of the getters above sent anything to the daemon.
  EXPECT_EQ(daemon.transcript(), open_line(c.parameters) + "CLOSE\n");
  EXPECT_TRUE(daemon.client_closed());
}

INSTANTIATE_TEST_SUITE_P(Stream, Opened, testing::ValuesIn(kOpenCases),
                         [](const auto &info) { return info.param.name; });

// ---- Refusals: the diagnosed cause -----------------------------------------

struct RefusalCase {
  const char *name;
  OpenCall open;
  // The expected code in the ZEL_AUDIO_ERROR domain. In the table 7 goes with a bad combination of
  // bitrate and rate, 5 with a bitrate, 6 with a sample rate, 3 with a source, 4 with the
  // channels, and 0 with a refusal that has no diagnosed cause.
  gint code;
  // Compared whole: the diagnosed messages end in a line feed, the generic one does not.
  const char *message;
};

// Each later case also breaks a rule the diagnosis tests later, to show
// that the first failing test in order decides.
const RefusalCase kRefusalCases[] = {
    {"AacBitrateOutsideWindow",
     [](GError **e) { return zel_audio_open_aac_stream(8000, 48000, 1, kMono, e); }, 7,
     "Bitrate: 8000 is not compatible with the codec: aac and samplerate: 48000 combination\n"},
    {"OpusRateWithoutWindowIsCombinationNotRate",
     [](GError **e) { return zel_audio_open_opus_stream(0, 44100, 1, kMono, e); }, 7,
     "Bitrate: 176400 is not compatible with the codec: opus and samplerate: 44100 "
     "combination\n"},
    {"AacCombinationBeforeSourceAndChannels",
     [](GError **e) { return zel_audio_open_aac_stream(12000, 48000, 2, kStereo, e); }, 7,
     "Bitrate: 12000 is not compatible with the codec: aac and samplerate: 48000 combination\n"},
    {"G726Bitrate", [](GError **e) { return zel_audio_open_g726_stream(16000, 1, e); }, 5,
     "Bitrate: 16000 is not compatible with the codec: g726\n"},
    {"G726BitrateBeforeSource", [](GError **e) { return zel_audio_open_g726_stream(48000, 3, e); },
     5, "Bitrate: 48000 is not compatible with the codec: g726\n"},
    {"RawSamplerate", [](GError **e) { return zel_audio_open_pcm_16_stream(1, 44100, kMono, e); },
     6, "Wrong samplerate: 44100 for codec: raw\n"},
    {"RawSamplerateBeforeSourceAndChannels",
     [](GError **e) { return zel_audio_open_pcm_16_stream(2, 11025, kStereo, e); }, 6,
     "Wrong samplerate: 11025 for codec: raw\n"},
    {"Source", [](GError **e) { return zel_audio_open_pcm_16_stream(2, 48000, kMono, e); }, 3,
     "The audio source: 2 does not exist\n"},
    {"SourceZero", [](GError **e) { return zel_audio_open_opus_stream(32000, 8000, 0, kMono, e); },
     3, "The audio source: 0 does not exist\n"},
    {"G711SourceAfterFixedRates", [](GError **e) { return zel_audio_open_g711_stream(5, e); }, 3,
     "The audio source: 5 does not exist\n"},
    {"SourceBeforeChannels",
     [](GError **e) { return zel_audio_open_aac_stream(0, 16000, 2, kStereo, e); }, 3,
     "The audio source: 2 does not exist\n"},
    {"Channels", [](GError **e) { return zel_audio_open_pcm_16_stream(1, 48000, kStereo, e); }, 4,
     "The audio source: 1 does only support 1 channels\n"},
    {"ChannelsWithDefaultSource",
     [](GError **e) { return zel_audio_open_opus_stream(0, 0, -1, kStereo, e); }, 4,
     "The audio source: 1 does only support 1 channels\n"},
    {"ValidRequestRefused",
     [](GError **e) { return zel_audio_open_pcm_16_stream(1, 48000, kMono, e); }, 0,
     "Audio stream could not be setup"},
    {"ValidG726Refused", [](GError **e) { return zel_audio_open_g726_stream(24000, -1, e); }, 0,
     "Audio stream could not be setup"},
};

// A failed ASSERT_NE returns from this helper only, which keeps the lines below from reading a
// NULL error; the calling test goes on. ASSERT macros also need the function to return void.
void expect_error(const GError *error, gint code, const char *message) {
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, ZEL_AUDIO_ERROR);
  EXPECT_EQ(error->code, code);
  EXPECT_STREQ(error->message, message);
}

using Refused = DaemonTableTest<RefusalCase>;

TEST_P(Refused, ReportsTheFirstFailingTestAndClosesTheSocket) {
  const RefusalCase &c = GetParam();
  // The refusal comes from the daemon, and the diagnosis only explains it. G.726 at 16000 fails
  // here with code 5, while the same call succeeds in the table above, where the daemon answers
  // "OK".
  FakeDaemon daemon(answering(Ack::kNo));
  ASSERT_TRUE(daemon.listening());

  GError *error = nullptr;
  EXPECT_EQ(c.open(&error), nullptr);
  expect_error(error, c.code, c.message);
  g_clear_error(&error);
  // Returns once the client has closed its end, and joins the daemon's thread, so client_closed()
  // can be read below.
  const std::string sent = daemon.transcript();
  // rfind() with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(sent.rfind("OPEN audio ", 0), 0u) << sent;
  // A single line feed means that just the OPEN line was sent, with no CLOSE after the refusal.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), 1) << sent;
  EXPECT_TRUE(daemon.client_closed());
}

INSTANTIATE_TEST_SUITE_P(Stream, Refused, testing::ValuesIn(kRefusalCases),
                         [](const auto &info) { return info.param.name; });

// The same diagnosis stands when no daemon listens at all.
TEST_F(DaemonTest, NoDaemonGivesTheGenericErrorOrTheDiagnosedCause) {
  // No FakeDaemon is built in this test, so the connection itself fails.
  GError *error = nullptr;
  EXPECT_EQ(zel_audio_open_pcm_16_stream(1, 48000, kMono, &error), nullptr);
  expect_error(error, 0, "Audio stream could not be setup");
  // Sets error back to NULL as well as freeing it, so the next call can report into the same
  // location.
  g_clear_error(&error);
  EXPECT_EQ(zel_audio_open_g711_stream(1, &error), nullptr);
  expect_error(error, 0, "Audio stream could not be setup");
  g_clear_error(&error);
  // The same request that the raw codec's table diagnoses after a "NO": the cause is worked out
  // from the request, not from the daemon's answer.
  EXPECT_EQ(zel_audio_open_pcm_16_stream(1, 44100, kMono, &error), nullptr);
  expect_error(error, 6, "Wrong samplerate: 44100 for codec: raw\n");
  g_clear_error(&error);
}

TEST_F(DaemonTest, RefusalWithAbsentErrorLocationOnlyReturnsNull) {
  FakeDaemon daemon(answering(Ack::kNo));
  ASSERT_TRUE(daemon.listening());
  // The bitrate, the source and the channels all break a rule, so there is a cause to diagnose and
  // nowhere to report it.
  EXPECT_EQ(zel_audio_open_aac_stream(8000, 48000, 2, kStereo, nullptr), nullptr);
  // Called for its wait and join; the bytes themselves are not needed here.
  daemon.transcript();
  EXPECT_TRUE(daemon.client_closed());
}

// Counts GLib's own messages, such as the warning g_set_error gives when
// asked to overwrite an error that is already set.
class GLibMessages {
 public:
  // Takes over the messages of the "GLib" domain, which are then counted instead of printed. The
  // handler gets the address of count_, which is already 0 because it is declared before handler_.
  GLibMessages()
      : handler_(g_log_set_handler("GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK), count,
                                   &count_)) {}
  // A copy would remove the same handler a second time, and the handler would still count into the
  // first object.
  GLibMessages(const GLibMessages &) = delete;
  GLibMessages &operator=(const GLibMessages &) = delete;
  ~GLibMessages() { g_log_remove_handler("GLib", handler_); }
  int count() const { return count_; }

 private:
  // Static, to match GLib's handler type; the object's counter arrives through the user data
  // pointer.
  static void count(const gchar *, GLogLevelFlags, const gchar *, gpointer counter) {
    ++*static_cast<int *>(counter);
  }
  int count_ = 0;
  guint handler_;
};

TEST_F(DaemonTest, RefusalLeavesAnErrorAlreadyInTheLocationUntouched) {
  FakeDaemon daemon(answering(Ack::kNo));
  ASSERT_TRUE(daemon.listening());
  // From another domain and with its own text, so that any change to it would show in the checks
  // below.
  GError *earlier = g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOENT, "earlier failure");
  // A second pointer to the same error: comparing the two afterwards shows whether the location
  // was given another object.
  GError *error = earlier;
  const GLibMessages messages;
  // Source, rate and channels are all wrong, so the library has a cause it could report.
  EXPECT_EQ(zel_audio_open_pcm_16_stream(7, 44100, kStereo, &error), nullptr);
  EXPECT_EQ(messages.count(), 0);  // no attempt was made to set a second error
  EXPECT_EQ(error, earlier);
  EXPECT_EQ(error->domain, G_FILE_ERROR);
  EXPECT_EQ(error->code, G_FILE_ERROR_NOENT);
  EXPECT_STREQ(error->message, "earlier failure");
  // The error still belongs to the test, since the failed open neither took nor freed it.
  g_error_free(error);
  daemon.transcript();
  EXPECT_TRUE(daemon.client_closed());
}

// ---- Acknowledgements ---------------------------------------------------------

struct AckCase {
  const char *name;
  Ack ack;
  // Whether the stream should open. This differs from FakeDaemon::accepted(), which tells that a
  // connection was made and must be true in each case.
  bool accepted;
};

using Acknowledged = DaemonTableTest<AckCase>;

TEST_P(Acknowledged, OnlyAFullReplyBeginningOkOpensTheStream) {
  FakeDaemon daemon(answering(GetParam().ack));
  ASSERT_TRUE(daemon.listening());
  GError *error = nullptr;
  // A request that breaks no rule, so a failure can only give the generic error with code 0.
  ZELAudioStream *stream = zel_audio_open_g711_stream(1, &error);
  if (GetParam().accepted) {
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(zel_audio_stream_close(stream, nullptr));
  } else {
    EXPECT_EQ(stream, nullptr);
    expect_error(error, 0, "Audio stream could not be setup");
    g_clear_error(&error);
  }
  // Joins the daemon's thread before accepted() reads what it wrote.
  daemon.transcript();
  // Shows that a refused case failed on the reply and not because the client never connected.
  EXPECT_TRUE(daemon.accepted());
}

// The tail after the first "OK" holds a zero byte, a line feed and "NO", and none of it may
// matter. TenBytesThenClosed also begins with "OK" but brings 10 of the 16 bytes, and ResetAfterOk
// brings two.
INSTANTIATE_TEST_SUITE_P(Stream, Acknowledged,
                         testing::Values(AckCase{"OkWithArbitraryTail", Ack::kOk, true},
                                         AckCase{"No", Ack::kNo, false},
                                         AckCase{"TenBytesThenClosed", Ack::kShort, false},
                                         AckCase{"ResetAfterOk", Ack::kReset, false}),
                         [](const auto &info) { return info.param.name; });

}  // namespace
