// Many clients at once, stuck clients and hostile clients: every stream is
// its own, and no client can stop the daemon from serving the others.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zelaudio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "temp_folder.h"

namespace zelaudio::mediad::test {
namespace {

constexpr char kG711Open[] =
    "OPEN audio audiobitrate=64000&audiosamplerate=8000&audiocodec=g711&audiochannel=1&audio=1&"
    "audionbrofchannels=1\n";
constexpr char kRaw48kOpen[] =
    "OPEN audio "
    "&audiosamplerate=48000&audiocodec=raw&audiochannel=1&audio=1&audionbrofchannels=1\n";

// The default tone (1 kHz, -6 dBFS, phase zero at the stream's first
// sample) at one rate, as S16.
double expected_sample(std::uint64_t n, int rate) {
  const double amplitude = 32767.0 * std::pow(10.0, -6 / 20.0);
  return amplitude *
         std::sin(2 * std::numbers::pi * std::fmod(1000.0 * static_cast<double>(n), rate) / rate);
}

// Checks that a stream's samples are its own tone from its first sample on:
// a frame of another stream, or one out of order, would break the phase.
void pull_own_audio(int index, std::atomic<int> &failures) {
  constexpr int kRates[] = {8000, 16000, 32000, 48000};
  const int rate = kRates[index % 4];
  StreamPtr stream = adopt(zel_audio_open_pcm_16_stream(1, rate, ZEL_AUDIO_CHANNEL_MONO, nullptr));
  if (!stream) {
    ++failures;
    return;
  }
  std::uint64_t n = 0;
  guint64 first_timestamp = 0;
  const int frames = 10 + index % 7;  // streams run at different positions
  for (int f = 0; f < frames; ++f) {
    FramePtr frame = pull(stream.get());
    if (!frame || frame->size != static_cast<gsize>(rate / 1000 * 64 * 2)) {
      ++failures;
      return;
    }
    if (f == 0) first_timestamp = frame->timestamp;
    if (frame->timestamp - first_timestamp != 64000u * f) ++failures;
    const auto *samples = static_cast<const std::int16_t *>(frame->data);
    for (gsize i = 0; i < frame->size / 2; ++i, ++n)
      if (std::abs(samples[i] - expected_sample(n, rate)) > 1.0) {
        ++failures;
        return;
      }
  }
}

TEST(Clients, SixtyFourStreamsAtOnceEachGetTheirOwnAudio) {
  ZELAUDIO_NEED_NAMESPACE();
  Daemon daemon({"--fast"});
  ASSERT_TRUE(daemon.ready());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) threads.emplace_back(pull_own_audio, i, std::ref(failures));
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Time for one client to pull `count` real-time frames.
double seconds_for_frames(int count) {
  StreamPtr stream = adopt(zel_audio_open_g711_stream(1, nullptr));
  if (!stream) return -1;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i)
    if (!pull(stream.get())) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Clients, StuckClientsDoNotDelayOthers) {
  ZELAUDIO_NEED_NAMESPACE();
  Daemon daemon({"--period-ms=20"});
  ASSERT_TRUE(daemon.ready());
  const double alone = seconds_for_frames(8);
  ASSERT_GT(alone, 0);

  // Clients that never send their OPEN line, and some that sent half of it.
  std::vector<std::unique_ptr<RawClient>> stuck;
  for (int i = 0; i < 32; ++i) {
    stuck.push_back(std::make_unique<RawClient>());
    if (i % 2 == 0) stuck.back()->send_text("OPEN audio audiobitrate=64000&audios");
  }
  const double crowded = seconds_for_frames(8);
  ASSERT_GT(crowded, 0);
  EXPECT_LT(crowded / alone, 1.5) << "alone " << alone << " s, beside stuck clients " << crowded
                                  << " s";
}

TEST(Clients, AClientThatNeverReadsDoesNotHoldOthers) {
  ZELAUDIO_NEED_NAMESPACE();
  Daemon daemon({"--fast"});
  ASSERT_TRUE(daemon.ready());
  // Thousands of PULLs of 6 KiB frames, never read: the daemon's writes to
  // these clients block once their socket buffers are full.
  std::string pulls;
  for (int p = 0; p < 2000; ++p) pulls += "PULL\n";
  std::vector<std::unique_ptr<RawClient>> floods;
  for (int i = 0; i < 4; ++i) {
    floods.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(floods.back()->send_text(kRaw48kOpen + pulls));
  }
  for (auto &flood : floods) {
    int queued = 0;
    for (int wait = 0; wait < 200 && queued < 100000; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      queued = flood->queued();
    }
    ASSERT_GE(queued, 100000) << "the daemon did not fill the client's buffer";
  }
  StreamPtr stream = adopt(zel_audio_open_g711_stream(1, nullptr));
  ASSERT_NE(stream, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_NE(pull(stream.get()), nullptr) << i;
  EXPECT_EQ(daemon.stop(), 0) << "a blocked writer kept the daemon from stopping";
}

struct HostileCase {
  const char *name;
  std::string bytes;
};

std::string random_bytes(std::size_t count) {
  std::mt19937 generator(7);
  std::string out(count, '\0');
  for (char &c : out) c = static_cast<char>(generator() & 0xff);
  return out + "\n";
}

const HostileCase kHostile[] = {
    {"line_over_1023_bytes", "OPEN audio " + std::string(1100, 'a')},
    {"line_over_1023_bytes_with_lf", "OPEN audio " + std::string(1500, 'a') + "\n"},
    {"binary_garbage", random_bytes(600)},
    {"unknown_command", "HELLO\n"},
    {"client_names_a_file",
     "OPEN audio &audiosamplerate=48000&audiocodec=raw&audiochannel=1&audio=1&"
     "audionbrofchannels=1&input=file:/etc/passwd\n"},
    {"unknown_command_after_open", std::string(kG711Open) + "SEND /etc/passwd\n"},
};

class HostileTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileTest, GetsARefusalOrAClosedConnectionAndOthersGoOn) {
  ZELAUDIO_NEED_NAMESPACE();
  Daemon daemon({"--fast"});
  ASSERT_TRUE(daemon.ready());
  RawClient client;
  ASSERT_TRUE(client.connected());
  client.send_text(GetParam().bytes);
  bool closed = false;
  const std::string reply = client.read_until_closed(3000, closed);
  EXPECT_TRUE(closed) << "the daemon kept the connection";
  // Nothing but an acknowledgement: "OK" for a good OPEN that a bad command
  // followed, otherwise a refusal.
  ASSERT_LE(reply.size(), 16u);
  if (!reply.empty() && GetParam().bytes.starts_with(kG711Open)) {
    EXPECT_EQ(reply.substr(0, 2), "OK");
  } else if (!reply.empty()) {
    EXPECT_EQ(reply.substr(0, 4), "ERR ");
  }
  EXPECT_NE(adopt(zel_audio_open_g711_stream(1, nullptr)), nullptr);
  EXPECT_EQ(daemon.stop(), 0) << "the daemon did not survive";
}

INSTANTIATE_TEST_SUITE_P(Lines, HostileTest, testing::ValuesIn(kHostile),
                         [](const auto &info) { return std::string(info.param.name); });

// An OPEN line of `bytes` bytes: the G.711 request padded with empty pairs,
// with or without its line feed.
std::string open_line_of(std::size_t bytes, bool line_feed) {
  std::string line(kG711Open, std::strlen(kG711Open) - 1);
  line.resize(bytes - (line_feed ? 1 : 0), '&');
  return line_feed ? line + "\n" : line;
}

struct LineCase {
  const char *name;
  std::size_t bytes;
  bool line_feed;
  bool served;
};

class OpenLineLimitTest : public testing::TestWithParam<LineCase> {};

// The limit of 1023 bytes with the line feed, at its edge: a line within it
// is served; a longer one, or one cut at the limit as the library cuts it,
// gets "ERR 0 syntax" however much the client sends, never a reset, and the
// log names the limit.
TEST_P(OpenLineLimitTest, ServedWithinTheLimitRefusedBeyond) {
  ZELAUDIO_NEED_NAMESPACE();
  const ::zelaudio::test::TempFolder folder;
  ::zelaudio::test::DaemonProcess daemon(daemon_path(), {"--period-ms=50", "--log-level=info"});
  daemon.send_stderr_to(folder / "daemon.log");
  ASSERT_TRUE(daemon.start());
  SteadyClient steady(50);
  RawClient client;
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_text(open_line_of(GetParam().bytes, GetParam().line_feed)));
  if (GetParam().served) {
    EXPECT_EQ(client.read_bytes(16, 3000).substr(0, 2), "OK");
  } else {
    bool closed = false, reset = false;
    EXPECT_EQ(client.read_until_closed(7000, closed, reset), refusal_ack("0 syntax"));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(reset);
  }
  EXPECT_EQ(steady.finish(), "");
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_EQ(lines_with(lines_of_file(folder / "daemon.log"),
                       "refused: an OPEN line longer than 1023 bytes"),
            GetParam().served ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Lines, OpenLineLimitTest,
                         testing::Values(LineCase{"exactly_1023", 1023, true, true},
                                         LineCase{"just_over", 1024, true, false},
                                         LineCase{"cut_at_1023_without_line_feed", 1023, false,
                                                  false},
                                         LineCase{"sixty_four_kib", 65536, true, false},
                                         // More than the socket buffers hold: sent in one
                                         // write, it goes through only if the daemon reads it
                                         // to its end.
                                         LineCase{"three_hundred_kb", 300000, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Clients, AClientWithoutALineFeedIsClosedWithinSeconds) {
  ZELAUDIO_NEED_NAMESPACE();
  Daemon daemon({"--fast"});
  ASSERT_TRUE(daemon.ready());
  RawClient silent;
  RawClient partial;
  partial.send_text("OPEN audio audiobitrate=64000");
  bool closed = false;
  partial.read_until_closed(10000, closed);
  EXPECT_TRUE(closed);
  silent.read_until_closed(1000, closed);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace zelaudio::mediad::test
