// What a local user can do to the daemon's resources: exhaust its
// descriptors or threads, hold every slot, leave streams open without
// pulling them; and start-up when a descriptor cannot be made. In each
// attack an application that pulls its stream keeps getting its frames on
// time, and the daemon goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zelaudio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "temp_folder.h"

namespace zelaudio::mediad::test {
namespace {

using ::zelaudio::test::DaemonProcess;
using ::zelaudio::test::TempFolder;
namespace fs = std::filesystem;

constexpr int kPeriodMs = 50;
const std::string kPeriod = "--period-ms=" + std::to_string(kPeriodMs);

constexpr char kG711Open[] =
    "OPEN audio audiobitrate=64000&audiosamplerate=8000&audiocodec=g711&audiochannel=1&audio=1&"
    "audionbrofchannels=1\n";

// Under a user-mode emulator the daemon's process also holds the
// emulator's descriptors and threads, so a limit means something else.
#define SKIP_UNDER_EMULATOR()                                                      \
  do {                                                                             \
    if (!::zelaudio::test::emulator_refuses_user_namespaces().empty())             \
      GTEST_SKIP() << "under a user-mode emulator, whose descriptors and threads " \
                      "count against the daemon's limits";                         \
  } while (0)

// A daemon built with a sanitizer needs descriptors of its own to report
// (and halts when it has none), so a descriptor limit tests the sanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELAUDIO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELAUDIO_SANITIZED 1
#endif
#endif
#if defined(ZELAUDIO_SANITIZED)
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own"
#else
#define SKIP_WHEN_SANITIZED() static_cast<void>(0)
#endif

// Seconds of processor time the process has used.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::unique_ptr<RawClient>> connect_idle(int count) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<RawClient>());
  return clients;
}

// A new application gets a stream and a frame, within `seconds` of trying.
bool new_stream_within(double seconds) {
  const auto start = std::chrono::steady_clock::now();
  do {
    StreamPtr stream = adopt(zel_audio_open_g711_stream(1, nullptr));
    if (stream && pull(stream.get())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (seconds_since(start) < seconds);
  return false;
}

bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// The refusals that lines with `text` tell of: the first of a run in full,
// one each, the rest as counts, "(N more since the last line)".
int refusals_logged(const std::vector<std::string> &log, const std::string &text) {
  int total = 0;
  for (const std::string &line : log) {
    if (line.find(text) == std::string::npos) continue;
    const auto count = line.find(" more since the last line)");
    total += count == std::string::npos ? 1 : std::atoi(line.c_str() + line.rfind('(', count) + 1);
  }
  return total;
}

struct FloodCase {
  const char *name;
  std::vector<std::string> options;  // the held streams fill what they allow
  const char *logged;                // in each line about a refusal
};

class RefusalFlood : public testing::TestWithParam<FloodCase> {};

// A flood of connections beyond --max-clients, or beyond a user's share:
// each is refused, and the log tells of every one in a line when the run
// begins and a count at most once a second after.
TEST_P(RefusalFlood, IsCountedNotEachLogged) {
  ZELAUDIO_NEED_NAMESPACE();
  const TempFolder folder;
  std::vector<std::string> options = GetParam().options;
  options.insert(options.end(), {kPeriod, "--log-level=info"});
  DaemonProcess daemon(daemon_path(), options);
  daemon.send_stderr_to(folder / "daemon.log");
  ASSERT_TRUE(daemon.start());
  std::vector<StreamPtr> held;  // streams that hold every slot
  for (int i = 0; i < 8; ++i) {
    held.push_back(adopt(zel_audio_open_g711_stream(1, nullptr)));
    ASSERT_NE(held.back(), nullptr) << "stream " << i;
  }
  constexpr int kFlood = 2000;
  const std::string logged = GetParam().logged;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(RawClient().connected());
  // Until the daemon has accepted the last of them and logged its count.
  std::vector<std::string> log;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = lines_of_file(folder / "daemon.log");
  } while (refusals_logged(log, logged) < kFlood && seconds_since(start) < 20);
  const double seconds = seconds_since(start);
  held.clear();
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_EQ(refusals_logged(log, logged), kFlood) << testing::PrintToString(log);
  EXPECT_LE(lines_with(log, logged), 2 + static_cast<int>(seconds)) << testing::PrintToString(log);
}

INSTANTIATE_TEST_SUITE_P(Limits, RefusalFlood,
                         testing::Values(FloodCase{"max_clients",
                                                   {"--max-clients=8", "--max-clients-per-user=8"},
                                                   "more than 8 clients"},
                                         FloodCase{
                                             "users_share",
                                             {"--max-clients=100", "--max-clients-per-user=8"},
                                             "user 0 has 8 connections already"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Resources, OutOfDescriptorsTheDaemonBacksOffLogsOnceAndResumes) {
  ZELAUDIO_NEED_NAMESPACE();
  SKIP_UNDER_EMULATOR();
  SKIP_WHEN_SANITIZED();
  const TempFolder folder;
  // Room for every client of this test's user: descriptors run out first.
  DaemonProcess daemon(daemon_path(),
                       {kPeriod, "--max-clients=1000", "--max-clients-per-user=1000"});
  daemon.limit(RLIMIT_NOFILE, 64);
  daemon.send_stderr_to(folder / "daemon.log");
  ASSERT_TRUE(daemon.start());
  SteadyClient steady(kPeriodMs);

  // Clients that connect and send nothing: each served one holds a
  // descriptor for its 5 seconds of line time, so most find none left.
  const double cpu_before = cpu_seconds(daemon.pid());
  const auto start = std::chrono::steady_clock::now();
  auto idle = connect_idle(150);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double busy = (cpu_seconds(daemon.pid()) - cpu_before) / seconds_since(start);
  EXPECT_LT(busy, 0.2) << "the daemon spins while out of descriptors";

  // The excess is refused at once rather than left waiting.
  int refused = 0;
  for (auto &client : idle)
    if (client->queued() > 0) {
      bool closed = false;
      EXPECT_EQ(client->read_until_closed(1000, closed), refusal_ack("0 busy"));
      EXPECT_TRUE(closed);
      ++refused;
    }
  EXPECT_GT(refused, 50);

  idle.clear();
  EXPECT_TRUE(new_stream_within(2)) << "accepting did not resume";
  EXPECT_EQ(steady.finish(), "");
  EXPECT_EQ(daemon.stop(), 0);
  const auto log = lines_of_file(folder / "daemon.log");
  EXPECT_EQ(lines_with(log, "out of descriptors"), 1);
  EXPECT_EQ(lines_with(log, "descriptors are free again"), 1);
  EXPECT_LE(log.size(), 2u) << testing::PrintToString(log);
}

// A user of the machine's own that nobody else uses in this run.
uid_t unused_uid() {
  return static_cast<uid_t>(200000 + getpid() % 100000);
}

TEST(Resources, OutOfThreadsEachConnectionWithoutOneIsClosedAndLogged) {
  ZELAUDIO_NEED_NAMESPACE();
  SKIP_UNDER_EMULATOR();
  // The kernel holds root to no thread limit: the daemon runs as a user of
  // its own, who owns the socket folder.
  if (!real_root()) GTEST_SKIP() << "needs root to start the daemon as another user";
  const uid_t uid = unused_uid();
  fs::create_directories(tools::kDaemonSocketDir);
  ASSERT_EQ(chown(tools::kDaemonSocketDir, uid, uid), 0);
  const TempFolder folder;
  // A share as large as every thread: the threads run out first.
  DaemonProcess daemon(daemon_path(), {kPeriod, "--max-clients-per-user=1000"});
  daemon.run_as(uid);
  daemon.limit(RLIMIT_NPROC, 30);
  daemon.send_stderr_to(folder / "daemon.log");
  ASSERT_TRUE(daemon.start());
  SteadyClient steady(kPeriodMs);

  auto idle = connect_idle(60);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_FALSE(exited(daemon.pid())) << "the daemon died";
  int closed = 0;
  for (auto &client : idle) closed += client->closed_by_daemon() ? 1 : 0;
  EXPECT_GT(closed, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the last count
  const auto log = lines_of_file(folder / "daemon.log");
  EXPECT_EQ(refusals_logged(log, "no thread to serve"), closed);
  EXPECT_LE(lines_with(log, "no thread to serve"), 4) << testing::PrintToString(log);

  idle.clear();
  EXPECT_TRUE(new_stream_within(2)) << "threads did not come back";
  EXPECT_EQ(steady.finish(), "");
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_FALSE(fs::exists(kSocketPath));
}

// The daemon's soft descriptor limit is raised to the hard one.
TEST(Resources, TheSoftDescriptorLimitGoesUpToTheHardOne) {
  ZELAUDIO_NEED_NAMESPACE();
  DaemonProcess daemon("/usr/bin/prlimit", {"--nofile=64:4096", daemon_path(), kPeriod});
  ASSERT_TRUE(daemon.start());
  std::ifstream limits("/proc/" + std::to_string(daemon.pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  long soft = 0, hard = 0;
  fields >> soft >> hard;
  EXPECT_EQ(soft, 4096) << line;
  EXPECT_EQ(hard, 4096) << line;
  EXPECT_EQ(daemon.stop(), 0);
}

// A daemon with few threads to give (its user may have 20): the share of
// one user is sized from them, so that while one user holds all it may,
// another still gets a stream.
TEST(Resources, SharesAreSizedFromTheThreadsLeft) {
  ZELAUDIO_NEED_NAMESPACE();
  SKIP_UNDER_EMULATOR();
  if (!real_root()) GTEST_SKIP() << "needs root to run the daemon and a client as other users";
  const uid_t uid = unused_uid();
  fs::create_directories(tools::kDaemonSocketDir);
  ASSERT_EQ(chown(tools::kDaemonSocketDir, uid, uid), 0);
  DaemonProcess daemon(daemon_path(), {kPeriod});
  daemon.run_as(uid);
  daemon.limit(RLIMIT_NPROC, 20);
  ASSERT_TRUE(daemon.start());
  std::vector<StreamPtr> held;
  for (int i = 0; i < 30; ++i) {
    StreamPtr stream = adopt(zel_audio_open_g711_stream(1, nullptr));
    if (!stream) break;
    held.push_back(std::move(stream));
  }
  EXPECT_GE(held.size(), 1u);
  EXPECT_LT(held.size(), 19u) << "one user holds every thread the daemon has";
  const Finished other = run_to_end({ZELAUDIO_MEDIAD_PROBE_PATH, "1000"}, 65534);
  EXPECT_EQ(other.status, 0) << "another user was locked out: " << other.output;
  held.clear();
  EXPECT_EQ(daemon.stop(), 0);
}

struct CapCase {
  const char *name;
  std::vector<std::string> options;
  int per_user;
  const char *refusal;  // what the log says of each refused connection
};

class PerUserCapTest : public testing::TestWithParam<CapCase> {};

// One user's connections beyond the cap are refused and logged; another
// user still gets a stream, and a slot that one user gives back is theirs
// again.
TEST_P(PerUserCapTest, OneUserCannotHoldEverySlot) {
  ZELAUDIO_NEED_NAMESPACE();
  const TempFolder folder;
  std::vector<std::string> options = GetParam().options;
  options.insert(options.end(), {kPeriod, "--log-level=info"});
  DaemonProcess daemon(daemon_path(), options);
  daemon.send_stderr_to(folder / "daemon.log");
  ASSERT_TRUE(daemon.start());
  SteadyClient steady(kPeriodMs);  // the first of this user's connections
  std::vector<StreamPtr> held;
  for (int i = 1; i < GetParam().per_user; ++i) {
    held.push_back(adopt(zel_audio_open_g711_stream(1, nullptr)));
    ASSERT_NE(held.back(), nullptr) << "connection " << i + 1 << " of " << GetParam().per_user;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    RawClient beyond;
    ASSERT_TRUE(beyond.send_text(kG711Open));
    bool closed = false;
    EXPECT_EQ(beyond.read_until_closed(6000, closed), refusal_ack("0 busy"));
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(adopt(zel_audio_open_g711_stream(1, nullptr)), nullptr);

  if (real_root()) {
    const Finished other = run_to_end({ZELAUDIO_MEDIAD_PROBE_PATH, "1000"}, 65534);
    EXPECT_EQ(other.status, 0) << "another user was locked out: " << other.output;
  }
  if (!held.empty()) {
    held.pop_back();
    EXPECT_TRUE(new_stream_within(2)) << "a slot given back stays taken";
  }
  EXPECT_EQ(steady.finish(), "");
  EXPECT_EQ(daemon.stop(), 0);
  const auto log = lines_of_file(folder / "daemon.log");
  EXPECT_EQ(refusals_logged(log, GetParam().refusal), 4) << testing::PrintToString(log);
  if (!real_root()) GTEST_SKIP() << "needs root to connect as another user";
}

INSTANTIATE_TEST_SUITE_P(
    Caps, PerUserCapTest,
    testing::Values(
        CapCase{
            "a_quarter_of_max_clients", {"--max-clients=8"}, 2, "user 0 has 2 connections already"},
        CapCase{"given",
                {"--max-clients=8", "--max-clients-per-user=3"},
                3,
                "user 0 has 3 connections already"},
        CapCase{"one", {"--max-clients-per-user=1"}, 1, "user 0 has 1 connection already"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Resources, AStreamWithoutPullIsClosedAfterTheIdleTimeout) {
  ZELAUDIO_NEED_NAMESPACE();
  const TempFolder folder;
  DaemonProcess daemon(daemon_path(), {kPeriod, "--idle-timeout=1", "--log-level=info"});
  daemon.send_stderr_to(folder / "daemon.log");
  ASSERT_TRUE(daemon.start());
  SteadyClient steady(kPeriodMs);

  // Opened and never pulled; and one pulled every 0.6 s, within the limit.
  RawClient idle, slow;
  ASSERT_TRUE(idle.send_text(kG711Open));
  ASSERT_TRUE(slow.send_text(kG711Open));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(idle.read_bytes(16, 3000).substr(0, 2), "OK");
  ASSERT_EQ(slow.read_bytes(16, 3000).substr(0, 2), "OK");
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(slow.send_text("PULL\n"));
    ASSERT_EQ(slow.read_bytes(24 + 8 * kPeriodMs, 3000).size(), 24u + 8 * kPeriodMs) << i;
  }
  EXPECT_GE(seconds_since(start), 3.0);
  bool closed = false;
  EXPECT_EQ(idle.read_until_closed(0, closed), "");
  EXPECT_TRUE(closed) << "a stream without a PULL stayed open";
  EXPECT_FALSE(slow.closed_by_daemon());

  EXPECT_EQ(steady.finish(), "");
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_EQ(lines_with(lines_of_file(folder / "daemon.log"), ": no PULL for 1 s, closing"), 1);
}

// Whether a line with `text` comes into the log within `seconds`.
bool logged_within(const std::string &log, const std::string &text, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  while (lines_with(lines_of_file(log), text) == 0) {
    if (seconds_since(start) > seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A client that asks for frames and never reads them holds its stream in a
// write that cannot end; the idle timeout ends that write too.
TEST(Resources, AStreamWhoseClientTakesNoFrameIsClosedAfterTheIdleTimeout) {
  ZELAUDIO_NEED_NAMESPACE();
  const TempFolder folder;
  DaemonProcess daemon(daemon_path(), {kPeriod, "--idle-timeout=1", "--log-level=info"});
  daemon.send_stderr_to(folder / "daemon.log");
  ASSERT_TRUE(daemon.start());
  SteadyClient steady(kPeriodMs);

  RawClient hog;
  std::string pulls;
  for (int p = 0; p < 200; ++p) pulls += "PULL\n";  // 960 kB of frames
  ASSERT_TRUE(
      hog.send_text("OPEN audio &audiosamplerate=48000&audiocodec=raw&audiochannel=1&audio=1&"
                    "audionbrofchannels=1\n" +
                    pulls));
  EXPECT_TRUE(logged_within(folder / "daemon.log", ": took no byte for 1 s, closing", 10))
      << "a client that takes nothing keeps its stream";
  bool closed = false;
  for (const auto start = std::chrono::steady_clock::now(); !closed && seconds_since(start) < 3;
       std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    closed = hog.closed_by_daemon();
  EXPECT_TRUE(closed);

  EXPECT_EQ(steady.finish(), "");
  EXPECT_EQ(daemon.stop(), 0);
}

struct StartCase {
  const char *name;
  rlim_t descriptors;  // the daemon's limit, which leaves it short of one
};

class StartupTest : public testing::TestWithParam<StartCase> {};

// Four descriptors leave none for the listening socket, five none for the
// descriptor that stops the clients: either way one line and status 2, and
// no socket file left behind.
TEST_P(StartupTest, ADescriptorThatCannotBeMadeIsOneLineAndStatus2) {
  ZELAUDIO_NEED_NAMESPACE();
  SKIP_UNDER_EMULATOR();
  SKIP_WHEN_SANITIZED();
  const TempFolder folder;
  DaemonProcess daemon(daemon_path(), {});
  daemon.limit(RLIMIT_NOFILE, GetParam().descriptors);
  daemon.send_stderr_to(folder / "daemon.log");
  // The socket may answer for a moment before the daemon gives up; a
  // SIGTERM then waits, blocked, while it exits on its own.
  static_cast<void>(daemon.start());
  EXPECT_EQ(daemon.stop(), 2) << "the daemon serves without it";
  const auto log = lines_of_file(folder / "daemon.log");
  EXPECT_EQ(log.size(), 1u);
  EXPECT_FALSE(fs::exists(kSocketPath));
}

INSTANTIATE_TEST_SUITE_P(Descriptors, StartupTest,
                         testing::Values(StartCase{"no_listening_socket", 4},
                                         StartCase{"no_stop_descriptor", 5}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelaudio::mediad::test
