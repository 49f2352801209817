// `zelaudio record` keeps what it received whatever ends it: a kill, a
// daemon that stops answering, a full disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "media.h"
#include "process.h"

namespace zelaudio::cli_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The daemon's tone at its level over most of what was decoded.
void expect_tone(const std::vector<std::int16_t> &decoded, int rate) {
  const std::size_t settle = static_cast<std::size_t>(rate) / 10;
  ASSERT_GT(decoded.size(), 3 * settle);
  const std::span<const std::int16_t> body(decoded.data() + settle, decoded.size() - 2 * settle);
  EXPECT_NEAR(20 * std::log10(tone_amplitude(body, rate, kToneHz)), kToneDbfs, 1.0);
}

struct KillCase {
  const char *name;
  const char *file;
  std::vector<std::string> options;
};

const KillCase kKillCases[] = {
    {"wav_g711", "a.wav", {"--codec", "g711"}}, {"adts", "a.aac", {}},    {"ogg", "a.opus", {}},
    {"mka_aac", "a.mka", {"--codec", "aac"}},   {"mka_raw", "a.mka", {}},
};

class KillTest : public testing::TestWithParam<KillCase> {};

// SIGKILL after 3 s of recording at the daemon's own pace: what arrived
// until about a second before is in a file that players open.
TEST_P(KillTest, LeavesAFilePlayersOpen) {
  const KillCase &c = GetParam();
  const TempDir dir;
  const std::string path = dir / c.file;
  std::vector<std::string> args{"record"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(path);
  Process recording(under_daemon(args, {}));
  const int pid = wait_for_descendant(recording.pid(), kCli);
  ASSERT_GT(pid, 0) << "the tool never started";
  // The stream is open once the file exists; from then on 3 s.
  for (int i = 0; i < 500 && access(path.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(milliseconds(20));
  std::this_thread::sleep_for(milliseconds(3000));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  const Outcome result = recording.wait(std::chrono::seconds(20));
  EXPECT_EQ(result.status, 128 + SIGKILL) << result.err;

  const auto info = probe(path);
  const int rate = std::atoi(info.at("sample_rate").c_str());
  ASSERT_GT(rate, 0);
  const auto decoded = decode(path, rate);
  EXPECT_GE(static_cast<double>(decoded.size()) / rate, 1.9);
  expect_tone(decoded, rate);
}

INSTANTIATE_TEST_SUITE_P(Containers, KillTest, testing::ValuesIn(kKillCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A daemon that stops answering the pulls: Ctrl-C still finishes the file
// at once, and without one the stall limit does, with a message.
TEST(RecordStall, CtrlCFinishesTheFile) {
  const TempDir dir;
  Process recording(under_daemon({"record", dir / "a.wav"}, {"--fault-stall=pull"}));
  const int pid = wait_for_descendant(recording.pid(), kCli);
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(milliseconds(1000));
  const auto asked = steady_clock::now();
  ASSERT_EQ(kill(pid, SIGINT), 0);
  const Outcome result = recording.wait(std::chrono::seconds(20));
  EXPECT_LT(steady_clock::now() - asked, milliseconds(3000)) << "the stop waited on the daemon";
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(wav_sizes_match(read_file(dir / "a.wav")));
}

TEST(RecordStall, TimeoutEndsTheRecordingWithAMessage) {
  const TempDir dir;
  const auto started = steady_clock::now();
  const Outcome result =
      run(under_daemon({"record", "--timeout", "1.5", dir / "a.wav"}, {"--fault-stall=pull"}));
  EXPECT_LT(steady_clock::now() - started, milliseconds(8000));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "zelaudio: the media daemon stopped sending: nothing for 1.5 s; the file keeps "
            "0.0 s\n");
  EXPECT_TRUE(wav_sizes_match(read_file(dir / "a.wav")));
}

// A full disk: the WAV header still describes what reached the file, and
// the message says how much that is. A small tmpfs in a mount namespace of
// its own (root only) plays the disk.
TEST(RecordFullDisk, FinishesTheHeaderAndSaysWhatWasKept) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const TempDir dir;
  ASSERT_EQ(mkdir((dir / "disk").c_str(), 0755), 0);
  std::string command = "mount -t tmpfs -o size=256k tmpfs '" + dir / "disk" + "' || exit 99; ";
  for (const auto &word : under_daemon({"record", "--duration", "30", dir / "disk/a.wav"}))
    command += "'" + word + "' ";
  command +=
      "; status=$?; cp '" + dir / "disk/a.wav" + "' '" + dir / "kept.wav" + "'; exit $status";
  const Outcome result =
      run({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", command});
  ASSERT_NE(result.status, 99) << "no tmpfs: " << result.err;
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("zelaudio: cannot write " + dir / "disk/a.wav" +
                                     ": No space left on device; the file keeps "))
      << result.err;
  const std::string kept = read_file(dir / "kept.wav");
  EXPECT_GT(kept.size(), 200000u);
  EXPECT_TRUE(wav_sizes_match(kept)) << "the header was not finished";
  const auto decoded = decode(dir / "kept.wav", 48000);
  // What the message says was kept is what decodes.
  const double said = std::atof(result.err.c_str() + result.err.rfind("keeps ") + 6);
  EXPECT_NEAR(static_cast<double>(decoded.size()) / 48000, said, 0.06);
  expect_tone(decoded, 48000);
}

}  // namespace
}  // namespace zelaudio::cli_test
