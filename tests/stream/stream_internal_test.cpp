// Stream internals reached through the static archive: resolution that
// saturates instead of overflowing, the socket's close-on-exec flag, what a
// failed connect leaves in the record, and OPEN lines that are never sent.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "fake_daemon.h"
#include "stream/open.h"
#include "stream/record.h"
#include "stream/resolve.h"
#include "test_namespace.h"
#include "stream/connection.h"

namespace {

using zelaudio::test::Ack;
using zelaudio::test::answering;
using zelaudio::test::FakeDaemon;
using zelaudio::test::Script;

// Strings allocated by GLib have to be released with g_free, not delete.
struct GFree {
  void operator()(gchar *p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// The names of the descriptors open now, including the one the iterator itself uses to read the
// directory. The kernel hands out the lowest free number, so two calls with the same descriptors
// open give equal sets, while a leaked one adds a name.
std::set<std::string> open_descriptors() {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    names.insert(entry.path().filename().string());
  return names;
}

// ---- Resolution at the ends of the gint range ---------------------------------

struct SaturationCase {
  const char *name;
  ZELAudioCodec codec;
  // With a bitrate of 0 or -1 the cases expect it to be derived from the sample rate.
  gint bitrate, samplerate;
  gint capability;  // may lie outside the enumeration, as a C caller may pass
  gint resolved_bitrate;
  // The exact text resolve_stream() must return, without the "OPEN audio " in front and the line
  // feed behind.
  const char *parameters;
};

constexpr auto kMono = ZEL_AUDIO_CHANNEL_MONO;

// Raw takes 16 bits a sample, so 1 << 27 gives 2147483648, one more than G_MAXINT, and is clamped,
// while (1 << 27) - 1 gives 2147483632 and fits. AAC and Opus take four times the rate, which
// moves the same edge to 1 << 29. The channel count is the capability plus one: G_MAXINT has no
// successor and stays 2147483647, while G_MININT becomes -2147483647 without clamping.
const SaturationCase kSaturationCases[] = {
    {"RawAtMaxRate", ZEL_AUDIO_CODEC_RAW, -1, G_MAXINT, kMono, G_MAXINT,
     "&audiosamplerate=2147483647&audiocodec=raw&audiochannel=1&audio=1&audionbrofchannels=1"},
    {"RawJustOverflowing", ZEL_AUDIO_CODEC_RAW, -1, 1 << 27, kMono, G_MAXINT,
     "&audiosamplerate=134217728&audiocodec=raw&audiochannel=1&audio=1&audionbrofchannels=1"},
    {"RawLargestExact", ZEL_AUDIO_CODEC_RAW, -1, (1 << 27) - 1, kMono, 2147483632,
     "&audiosamplerate=134217727&audiocodec=raw&audiochannel=1&audio=1&audionbrofchannels=1"},
    {"OpusAtMaxRate", ZEL_AUDIO_CODEC_OPUS, 0, G_MAXINT, kMono, G_MAXINT,
     "audiobitrate=2147483647&audiosamplerate=2147483647&audiocodec=opus&audiochannel=1&audio=1"
     "&audionbrofchannels=1"},
    {"AacJustOverflowing", ZEL_AUDIO_CODEC_AAC, -1, 1 << 29, kMono, G_MAXINT,
     "adtsenabled=1&audiobitrate=2147483647&audiosamplerate=536870912&audiocodec=aac"
     "&audiochannel=1&audio=1&audionbrofchannels=1"},
    {"OpusLargestExact", ZEL_AUDIO_CODEC_OPUS, 0, (1 << 29) - 1, kMono, 2147483644,
     "audiobitrate=2147483644&audiosamplerate=536870911&audiocodec=opus&audiochannel=1&audio=1"
     "&audionbrofchannels=1"},
    {"MaxCapability", ZEL_AUDIO_CODEC_OPUS, 64000, 32000, G_MAXINT, 64000,
     "audiobitrate=64000&audiosamplerate=32000&audiocodec=opus&audiochannel=1&audio=1"
     "&audionbrofchannels=2147483647"},
    {"MinCapability", ZEL_AUDIO_CODEC_RAW, -1, 8000, G_MININT, 128000,
     "&audiosamplerate=8000&audiocodec=raw&audiochannel=1&audio=1"
     "&audionbrofchannels=-2147483647"},
};

class Saturation : public testing::TestWithParam<SaturationCase> {};

TEST_P(Saturation, ResultsClampToTheGintRange) {
  const SaturationCase &c = GetParam();
  // Formed with kMono first; the capability under test replaces it below, before anything is
  // resolved.
  _ZELAudioStream stream = zelaudio::form_stream(c.codec, c.bitrate, c.samplerate, -1, kMono);
  // Stored as a C caller's value would be, without forming it in C++.
  static_assert(sizeof(stream.channel_capability) == sizeof(c.capability));
  std::memcpy(&stream.channel_capability, &c.capability, sizeof(c.capability));
  // Resolving changes the record in place and also returns the parameter string, which the caller
  // owns.
  const GCharPtr parameters(zelaudio::resolve_stream(stream));
  EXPECT_EQ(stream.bitrate, c.resolved_bitrate);
  EXPECT_EQ(stream.samplerate, c.samplerate);
  EXPECT_STREQ(parameters.get(), c.parameters);
}

INSTANTIATE_TEST_SUITE_P(Resolve, Saturation, testing::ValuesIn(kSaturationCases),
                         [](const auto &info) { return info.param.name; });

// ---- Connecting ----------------------------------------------------------------

class Connect : public testing::Test {
 protected:
  // Has to come before a test builds its FakeDaemon, whose constructor unlinks and rebinds the
  // fixed socket path.
  void SetUp() override { zelaudio::test::require_test_namespace(); }
};

TEST_F(Connect, StreamSocketIsCloseOnExec) {
  FakeDaemon daemon(Script{});
  ASSERT_TRUE(daemon.listening());
  ZELAudioStream *stream = zelaudio::open_stream(ZEL_AUDIO_CODEC_G711, -1, -1, 1, kMono, nullptr);
  ASSERT_NE(stream, nullptr);
  const int flags = fcntl(stream->connection, F_GETFD);
  // Checked by itself because -1 has all bits set, so a failed fcntl() would pass the FD_CLOEXEC
  // test below.
  EXPECT_NE(flags, -1);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_TRUE(zel_audio_stream_close(stream, nullptr));
}

struct FailedConnectCase {
  const char *name;
  bool daemon_running;
  // Ignored when daemon_running is false.
  Ack ack;
};

class FailedConnect : public testing::TestWithParam<FailedConnectCase> {
 protected:
  void SetUp() override { zelaudio::test::require_test_namespace(); }
};

// Whatever the record held before, a failed connect leaves no connection in
// it and no descriptor open behind it.
TEST_P(FailedConnect, LeavesTheConnectionAtMinusOneAndNoDescriptorOpen) {
  std::unique_ptr<FakeDaemon> daemon;
  if (GetParam().daemon_running) {
    daemon = std::make_unique<FakeDaemon>(answering(GetParam().ack));
    ASSERT_TRUE(daemon->listening());
  }
  // Taken once the daemon is up, so that its listener and pipe, which stay open to the end of the
  // test, are in both sets.
  const auto before = open_descriptors();
  _ZELAudioStream stream = zelaudio::form_stream(ZEL_AUDIO_CODEC_G711, -1, -1, 1, kMono);
  stream.connection = 1000;  // stands for "never written"
  gchar service[] = "audio";
  gchar parameters[] = "audiobitrate=64000";
  EXPECT_FALSE(zel_audio_connect(&stream, service, parameters));
  EXPECT_EQ(stream.connection, -1);
  if (daemon) {
    EXPECT_TRUE(daemon->stop_and_check_connected());  // also closes the daemon's end
  }
  EXPECT_EQ(open_descriptors(), before);
}

// NoDaemon fails while connecting. The others fail after the connection is made: on a refusal, on
// 10 bytes where 16 are due, and on a reset after two bytes.
INSTANTIATE_TEST_SUITE_P(Connect, FailedConnect,
                         testing::Values(FailedConnectCase{"NoDaemon", false, Ack::kOk},
                                         FailedConnectCase{"No", true, Ack::kNo},
                                         FailedConnectCase{"ShortAck", true, Ack::kShort},
                                         FailedConnectCase{"Reset", true, Ack::kReset}),
                         [](const auto &info) { return info.param.name; });

// The longest line is one byte shorter than this, since the buffer also holds the terminating
// zero.
constexpr std::size_t kLineBuffer = 1024;
// "OPEN audio " and the line feed make 12 characters; the subtraction drops the literal's own
// terminating zero.
constexpr std::size_t kLineOverhead = sizeof("OPEN audio \n") - 1;

TEST_F(Connect, LongestLineThatFitsTheBufferIsSentWhole) {
  FakeDaemon daemon(Script{});
  ASSERT_TRUE(daemon.listening());
  // 1024 - 1 - 12 leaves 1011 characters of parameters, for a line of 1023.
  std::string parameters(kLineBuffer - 1 - kLineOverhead, 'p');
  _ZELAudioStream stream = zelaudio::form_stream(ZEL_AUDIO_CODEC_OPUS, -1, -1, 1, kMono);
  gchar service[] = "audio";
  ASSERT_TRUE(zel_audio_connect(&stream, service, parameters.data()));
  EXPECT_TRUE(zelaudio::send_close(&stream));
  const std::string line = "OPEN audio " + parameters + "\n";
  EXPECT_EQ(line.size(), kLineBuffer - 1);
  // Comparing the whole transcript shows that no byte was dropped and that no terminating zero was
  // sent between the line and the CLOSE.
  EXPECT_EQ(daemon.transcript(), line + "CLOSE\n");
}

struct UnsentLineCase {
  const char *name;
  std::string service;
  std::string parameters;
};

class UnsentLine : public testing::TestWithParam<UnsentLineCase> {
 protected:
  void SetUp() override { zelaudio::test::require_test_namespace(); }
};

// A line that would be cut off, or that would end early or carry a second
// command, is not sent at all: the daemon never even sees a connection.
TEST_P(UnsentLine, IsRefusedWithoutConnecting) {
  FakeDaemon daemon(Script{});
  ASSERT_TRUE(daemon.listening());
  const auto before = open_descriptors();
  _ZELAudioStream stream = zelaudio::form_stream(ZEL_AUDIO_CODEC_OPUS, -1, -1, 1, kMono);
  // Copies, because the case from GetParam() is const and its data() would give no writable
  // characters.
  std::string service = GetParam().service;
  std::string parameters = GetParam().parameters;
  EXPECT_FALSE(zel_audio_connect(&stream, service.data(), parameters.data()));
  EXPECT_EQ(stream.connection, -1);
  // Counts a client still waiting in the backlog too, so a connection made just before the stop
  // cannot go unnoticed.
  EXPECT_FALSE(daemon.stop_and_check_connected());
  EXPECT_EQ(open_descriptors(), before);
}

// OneByteTooLong has 1012 characters of parameters, so its line takes 1024 bytes and leaves no
// room for the terminating zero. "a=1\nCLOSE" would reach the daemon as two commands, and a space
// in the service would move the point where the parameters begin.
INSTANTIATE_TEST_SUITE_P(
    Connect, UnsentLine,
    testing::Values(UnsentLineCase{"OneByteTooLong", "audio",
                                   std::string(kLineBuffer - kLineOverhead, 'p')},
                    UnsentLineCase{"FarTooLong", "audio", std::string(4 * kLineBuffer, 'p')},
                    UnsentLineCase{"ServiceTooLong", std::string(kLineBuffer, 's'), "a=1"},
                    UnsentLineCase{"LineFeedInParameters", "audio", "a=1\nCLOSE"},
                    UnsentLineCase{"CarriageReturnInParameters", "audio", "a=1\r"},
                    UnsentLineCase{"LineFeedInService", "audio\n", "a=1"},
                    UnsentLineCase{"CarriageReturnInService", "au\rdio", "a=1"},
                    UnsentLineCase{"SpaceInService", "au dio", "a=1"}),
    [](const auto &info) { return info.param.name; });

}  // namespace
