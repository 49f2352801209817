// `zelaudio record` keeps what it received whatever ends it: a kill, a
// daemon that stops answering, a full disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
    {"wav_raw", "a.wav", {}}, {"wav_g711", "a.wav", {"--codec", "g711"}}, {"adts", "a.aac", {}},
    {"ogg", "a.opus", {}},    {"mka_aac", "a.mka", {"--codec", "aac"}},   {"mka_raw", "a.mka", {}},
};

class KillTest : public testing::TestWithParam<KillCase> {};

// SIGKILL after 3 s of recording at the daemon's own pace: what arrived
// until about a second before is in a file that players open.
TEST_P(KillTest, LeavesAFilePlayersOpen) {
  const KillCase &c = GetParam();
  const TempFolder dir;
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
  const TempFolder dir;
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
  const TempFolder dir;
  const auto started = steady_clock::now();
  const Outcome result =
      run(under_daemon({"record", "--timeout", "1.5", dir / "a.wav"}, {"--fault-stall=pull"}));
  EXPECT_LT(steady_clock::now() - started, milliseconds(8000));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "zelaudio: the media daemon stopped sending: nothing for 1.5 s; the file keeps "
            "0.00 s\n");
  EXPECT_TRUE(wav_sizes_match(read_file(dir / "a.wav")));
}

// A daemon that never acknowledges the stream is given up on as well, and
// no file is left behind.
TEST(RecordStall, TimeoutCoversTheOpening) {
  const TempFolder dir;
  const auto started = steady_clock::now();
  const Outcome result =
      Process(under_daemon({"record", "--timeout", "1", dir / "a.wav"}, {"--fault-stall=open"}))
          .wait(std::chrono::seconds(20));
  EXPECT_LT(steady_clock::now() - started, milliseconds(8000));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "zelaudio: the media daemon did not answer the request for a stream within 1.0 s\n");
  EXPECT_NE(access((dir / "a.wav").c_str(), F_OK), 0);
}

// A time-out too long to count in nanoseconds is as good as none: the tool
// waits for the daemon that does not answer instead of giving up at once.
TEST(RecordStall, HugeTimeoutWaits) {
  for (const char *timeout : {"9.3e9", "1e12", "1e300"}) {
    const TempFolder dir;
    Process recording(
        under_daemon({"record", "--timeout", timeout, dir / "a.wav"}, {"--fault-stall=open"}));
    const int pid = wait_for_descendant(recording.pid(), kCli);
    ASSERT_GT(pid, 0) << "the tool never started";
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(kill(pid, 0), 0) << "--timeout " << timeout << " ended the wait at once";
    recording.send_signal(SIGTERM);
    const Outcome result = recording.wait(std::chrono::seconds(10));
    EXPECT_EQ(result.err.find("did not answer"), std::string::npos) << result.err;
  }
}

// Waits up to 10 s for the process to be gone; false if it is still there.
bool wait_until_gone(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

struct MidStreamCase {
  const char *name;
  std::vector<std::string> options;
  bool interrupt;  // Ctrl-C comes, rather than the stall limit
  int status;
  const char *message;  // the beginning of standard error
};

const MidStreamCase kMidStreamCases[] = {
    {"ctrl_c", {}, true, 0, ""},
    {"timeout",
     {"--timeout", "1"},
     false,
     1,
     "zelaudio: the media daemon stopped sending: nothing for 1.0 s; the file keeps "},
};

class MidStreamStallTest : public testing::TestWithParam<MidStreamCase> {};

// The daemon stops (SIGSTOP) after 2 s of its real pace: the tool ends
// promptly all the same, and the file keeps everything received.
TEST_P(MidStreamStallTest, KeepsWhatArrived) {
  const MidStreamCase &c = GetParam();
  const TempFolder dir;
  const std::string path = dir / "a.wav";
  std::vector<std::string> args{"record"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(path);
  Process recording(under_daemon(args, {}));
  const int tool = wait_for_descendant(recording.pid(), kCli);
  const int daemon = wait_for_descendant(recording.pid(), kDaemonProgram);
  ASSERT_GT(tool, 0);
  ASSERT_GT(daemon, 0);
  for (int i = 0; i < 500 && access(path.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(milliseconds(20));
  std::this_thread::sleep_for(milliseconds(2000));
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  const auto stalled = steady_clock::now();
  if (c.interrupt) {
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(kill(tool, SIGINT), 0);
  }
  const bool gone = wait_until_gone(tool);
  const auto ended = steady_clock::now();
  kill(daemon, SIGCONT);
  const Outcome result = recording.wait(std::chrono::seconds(20));
  ASSERT_TRUE(gone) << "the tool waits on a stopped daemon";
  // The stop, or the limit, and a second at most for the pull under way.
  EXPECT_LT(ended - stalled, milliseconds(c.interrupt ? 2500 : 3500));
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_TRUE(result.err.starts_with(c.message)) << result.err;

  const std::string kept = read_file(path);
  EXPECT_TRUE(wav_sizes_match(kept)) << "the header was not finished";
  const auto decoded = decode(path, 48000);
  EXPECT_GE(static_cast<double>(decoded.size()) / 48000, 1.9);
  expect_tone(decoded, 48000);
  if (!c.interrupt) {
    const double said = std::atof(result.err.c_str() + result.err.rfind("keeps ") + 6);
    EXPECT_NEAR(static_cast<double>(decoded.size()) / 48000, said, 0.06);
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, MidStreamStallTest, testing::ValuesIn(kMidStreamCases),
                         [](const auto &info) { return std::string(info.param.name); });

std::string shell_words(const std::vector<std::string> &argv) {
  std::string line;
  for (const auto &word : argv) line += "'" + word + "' ";
  return line;
}

struct OggEndCase {
  const char *name;
  std::vector<std::string> daemon;   // its options
  std::vector<std::string> options;  // the recording's
  bool pipe;                         // to standard output, through a pipe into the file
  bool stop_daemon;                  // SIGSTOP the daemon after a second of its real pace
  bool interrupt;                    // then, after a flush with nothing since, Ctrl-C the tool
  int status;
};

const OggEndCase kOggEndCases[] = {
    {"duration", {}, {"--duration", "1"}, false, false, false, 0},
    {"duration_pipe", {}, {"--duration", "1"}, true, false, false, 0},
    {"ctrl_c_after_a_flush", {}, {}, false, true, true, 0},
    {"ctrl_c_after_a_flush_pipe", {}, {}, true, true, true, 0},
    {"timeout_after_a_flush", {}, {"--timeout", "1"}, false, true, false, 1},
    {"timeout_before_any_frame",
     {"--fault-stall=pull"},
     {"--timeout", "1"},
     false,
     false,
     false,
     1},
    {"timeout_before_any_frame_pipe",
     {"--fault-stall=pull"},
     {"--timeout", "1"},
     true,
     false,
     false,
     1},
};

class RecordOggEnd : public testing::TestWithParam<OggEndCase> {};

// However an Ogg recording ends, its last page carries the end-of-stream
// flag, also when everything before it was already flushed to the file.
TEST_P(RecordOggEnd, LastPageEndsTheStream) {
  const OggEndCase &c = GetParam();
  const TempFolder dir;
  const std::string path = dir / "a.opus";
  std::vector<std::string> args{"record", "--codec", "opus"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(c.pipe ? "-" : path);
  std::vector<std::string> argv = under_daemon(args, c.daemon);
  if (c.pipe) {
    argv = {"/bin/bash", "-c", "set -o pipefail; " + shell_words(argv) + "| cat > '" + path + "'"};
  }
  Process recording(argv);
  int daemon = 0;
  if (c.stop_daemon) {
    const int tool = wait_for_descendant(recording.pid(), kCli);
    daemon = wait_for_descendant(recording.pid(), kDaemonProgram);
    ASSERT_GT(tool, 0);
    ASSERT_GT(daemon, 0);
    for (int i = 0; i < 500 && read_file(path).empty(); ++i)
      std::this_thread::sleep_for(milliseconds(20));
    std::this_thread::sleep_for(milliseconds(1000));
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    // The tool flushes twice a second: after a second the file has all.
    std::this_thread::sleep_for(milliseconds(1000));
    if (c.interrupt) {
      ASSERT_EQ(kill(tool, SIGINT), 0);
    }
    EXPECT_TRUE(wait_until_gone(tool)) << "the tool waits on a stopped daemon";
    kill(daemon, SIGCONT);
  }
  const Outcome result = recording.wait(std::chrono::seconds(30));
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(ogg_page_fault(read_file(path)), "");
  if (c.stop_daemon || c.status == 0) {
    expect_tone(decode(path, 48000), 48000);
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, RecordOggEnd, testing::ValuesIn(kOggEndCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The tool itself stopped (Ctrl-Z) for longer than the stall limit and
// continued: the daemon did not stall, and the recording goes on.
TEST(RecordSuspended, IsNoStall) {
  const TempFolder dir;
  const std::string path = dir / "a.wav";
  Process recording(under_daemon({"record", "--timeout", "1", path}, {}));
  const int tool = wait_for_descendant(recording.pid(), kCli);
  ASSERT_GT(tool, 0);
  for (int i = 0; i < 500 && access(path.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(milliseconds(20));
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_EQ(kill(tool, SIGSTOP), 0);
  std::this_thread::sleep_for(milliseconds(2500));
  ASSERT_EQ(kill(tool, SIGCONT), 0);
  std::this_thread::sleep_for(milliseconds(1000));
  recording.send_signal(SIGINT);
  const Outcome result = recording.wait(std::chrono::seconds(20));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(wav_sizes_match(read_file(path)));
  EXPECT_GT(std::atof(probe(path)["format.duration"].c_str()), 3.0);
}

// Frames that arrived while the file could not take them (here a full pipe
// to a slow reader) are written when a signal ends the recording.
TEST(RecordSignal, KeepsTheFramesAlreadyReceived) {
  constexpr int kFrames = 5;
  constexpr std::size_t kFrameBytes = 3072 * 2;  // 64 ms at 48000 Hz
  Process recording(under_daemon({"record", "--container", "bare", "-"},
                                 {"--fast", "--fault-close-after=" + std::to_string(kFrames)}));
  // Smaller than one frame: the first write waits for the reader.
  ASSERT_GE(fcntl(recording.stdout_fd(), F_SETPIPE_SZ, 4096), 0);
  ASSERT_GT(wait_for_descendant(recording.pid(), kCli), 0);
  // Output in the pipe: the tool has taken over the signals, which it does
  // before making its output, and pulls the rest while the write waits. No
  // fixed wait would do for the start itself, which under an emulator on a
  // busy machine takes longer than the whole recording.
  int queued = 0;
  for (int i = 0; i < 1000 && queued == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ(ioctl(recording.stdout_fd(), FIONREAD, &queued), 0);
  }
  ASSERT_GT(queued, 0) << "the tool never wrote";
  std::this_thread::sleep_for(milliseconds(500));
  recording.send_signal(SIGINT);
  const Outcome result = recording.wait(std::chrono::seconds(20));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.size(), kFrames * kFrameBytes);
}

// The last page of an Ogg stream, as a finished file has it, carries the
// end-of-stream flag.
bool ogg_is_finished(const std::string &bytes) {
  const auto last_page = bytes.rfind("OggS");
  return last_page != std::string::npos && last_page + 5 < bytes.size() &&
         (static_cast<unsigned char>(bytes[last_page + 5]) & 0x04) != 0;
}

// Two Ctrl-Cs while the tool cannot write (a full pipe to a slow reader):
// the second does not end it, and the output is finished all the same.
TEST(RecordSignal, TwiceWhileWritingStillFinishes) {
  Process recording(under_daemon({"record", "--codec", "opus", "-"}));
  ASSERT_GE(fcntl(recording.stdout_fd(), F_SETPIPE_SZ, 4096), 0);
  ASSERT_GT(wait_for_descendant(recording.pid(), kCli), 0);
  std::this_thread::sleep_for(milliseconds(500));
  recording.send_signal(SIGINT);
  std::this_thread::sleep_for(milliseconds(100));
  recording.send_signal(SIGINT);
  std::this_thread::sleep_for(milliseconds(100));
  const Outcome result = recording.wait(std::chrono::seconds(20));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(ogg_is_finished(result.out)) << result.out.size() << " bytes";
}

// The words of argv quoted for /bin/sh.
struct BlockedOutputCase {
  const char *name;
  bool reader;  // a reader has the FIFO open (and never reads), else no one opens it
  int signal;
};

class BlockedOutput : public testing::TestWithParam<BlockedOutputCase> {};

// A recording into a FIFO that no one opens waits in its open, and one into
// a pipe that no one reads waits in a write: a stop signal ends either soon
// (the second half a second after the output last took anything), and the
// tool says why its output is cut short.
TEST_P(BlockedOutput, AStopSignalEndsTheRecording) {
  const BlockedOutputCase &c = GetParam();
  const TempFolder dir;
  const std::string fifo = dir / "a.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = c.reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  const std::string command =
      c.reader ? "exec " + shell_words(under_daemon({"record", "-"})) + "> '" + fifo + "'"
               : "exec " + shell_words(under_daemon({"record", fifo}));
  Process recording({"/bin/sh", "-c", command});
  ASSERT_GT(wait_for_descendant(recording.pid(), kCli), 0) << "the tool never started";
  // The fast daemon fills the pipe at once; the tool then waits.
  int queued = 0;
  for (int i = 0; c.reader && i < 1000 && queued < 4096; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
  }
  std::this_thread::sleep_for(milliseconds(700));
  const auto sent = steady_clock::now();
  recording.send_signal(c.signal);
  const Outcome result = recording.wait(std::chrono::seconds(10));
  const std::chrono::duration<double> took = steady_clock::now() - sent;
  if (reader >= 0) close(reader);
  EXPECT_LT(took.count(), 1.5) << "the tool went on waiting after the signal";
  EXPECT_EQ(result.status, 1);
  const std::string said = c.reader ? "zelaudio: standard output took nothing for 0.5 s after the "
                                      "stop signal; it has what was written before\n"
                                    : "zelaudio: stopped before anyone opened " + fifo +
                                          " for reading; nothing was recorded\n";
  EXPECT_EQ(result.err, said);
}

INSTANTIATE_TEST_SUITE_P(Fifos, BlockedOutput,
                         testing::Values(BlockedOutputCase{"unopened_sigint", false, SIGINT},
                                         BlockedOutputCase{"unopened_sigterm", false, SIGTERM},
                                         BlockedOutputCase{"unread_sigint", true, SIGINT},
                                         BlockedOutputCase{"unread_sigterm", true, SIGTERM}),
                         [](const auto &info) { return std::string(info.param.name); });

// Started with standard output closed, the tool writes nothing anywhere
// else (the library's socket would take the number) and says it could not.
TEST(ClosedStandardOutput, IsAnError) {
  for (const auto &argv : {std::vector<std::string>{kCli, "caps"},
                           under_daemon({"record", "--codec", "g711", "--duration", "1", "-"})}) {
    const Outcome result = run({"/bin/sh", "-c", "exec " + shell_words(argv) + ">&-"});
    EXPECT_EQ(result.status, 1) << argv.back();
    EXPECT_TRUE(result.err.starts_with("zelaudio: cannot write standard output: " +
                                       std::string(std::strerror(EBADF))))
        << result.err;
  }
}

// What a process's descriptor 0, 1 or 2 is, as /proc names it.
std::string descriptor_target(int pid, int fd) {
  char target[256] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  return readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "(closed)";
}

// The daemon and the runner started without standard input, output and
// error have /dev/null there, not a socket or a pipe of their own, so that
// log lines and the command's output reach no client and no pipe.
TEST(ClosedStandardDescriptors, AreDevNullInTheDaemonAndTheRunnersCommand) {
  const TempFolder dir;
  Process daemon({"/bin/sh", "-c",
                  "exec '" + kDaemonProgram + "' --socket='" + dir / "sock" + "' <&- >&- 2>&-"});
  for (int i = 0; i < 500 && access((dir / "sock").c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  for (int fd = 0; fd <= 2; ++fd)
    EXPECT_EQ(descriptor_target(daemon.pid(), fd), "/dev/null") << "daemon's descriptor " << fd;
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait(std::chrono::seconds(10)).status, 0);

  // The command's shell tells, on descriptor 3, what its 0, 1 and 2 are.
  const std::string inner =
      "exec 3>" + dir / "seen" +
      "; for fd in 0 1 2; do [ /proc/self/fd/$fd -ef /dev/null ] && echo null >&3 || echo other "
      ">&3; done";
  const Outcome result =
      run({"/bin/sh", "-c",
           "exec '" + kRunner + "' --fast -- /bin/sh -c '" + inner + "' <&- >&- 2>&-"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(dir / "seen"), "null\nnull\nnull\n");
}

struct HangUpCase {
  const char *name;
  bool in_a_shell;  // the runner runs an interactive shell, the recording its foreground job
};

class HangUp : public testing::TestWithParam<HangUpCase> {};

// A terminal whose first program is the runner (so that the runner leads
// its session, as in a terminal window or a multiplexer's pane) closes under
// a recording: the kernel's hang-up reaches the recording, which finishes
// its file, and everything ends.
TEST_P(HangUp, ClosingTheTerminalFinishesTheRecording) {
  const HangUpCase &c = GetParam();
  const TempFolder dir;
  const std::string path = dir / "a.wav";
  const std::vector<std::string> record{kCli, "record", path};
  std::vector<std::string> argv = under_daemon({}, {});
  argv.resize(argv.size() - 1);  // the runner and its daemon's options, up to "--"
  if (c.in_a_shell)
    argv.insert(argv.end(), {"/bin/bash", "--norc", "--noprofile", "-i"});
  else
    argv.insert(argv.end(), record.begin(), record.end());
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  std::vector<char *> args;
  for (auto &word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  const pid_t runner = fork();
  if (runner == 0) {
    // A session of its own whose controlling terminal is the pty.
    setsid();
    const int fd = open(terminal.c_str(), O_RDWR);
    for (int std_fd = 0; std_fd <= 2; ++std_fd) dup2(fd, std_fd);
    execv(args[0], args.data());
    _exit(127);
  }
  ASSERT_GT(runner, 0);
  // The terminal's output is read all along, so that nothing waits on it.
  const auto read_for = [master](milliseconds how_long) {
    const auto until = steady_clock::now() + how_long;
    char buffer[512];
    for (pollfd p{master, POLLIN, 0}; steady_clock::now() < until; p.revents = 0)
      if (poll(&p, 1, 20) > 0 && read(master, buffer, sizeof buffer) <= 0) return;
  };
  if (c.in_a_shell) {
    read_for(milliseconds(500));
    std::string line;
    for (const auto &word : record) line += "'" + word + "' ";
    line += "\n";
    ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  for (int i = 0; i < 500 && access(path.c_str(), F_OK) != 0; ++i) read_for(milliseconds(20));
  ASSERT_EQ(access(path.c_str(), F_OK), 0) << "the recording never started";
  read_for(milliseconds(1000));
  close(master);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = waitpid(runner, &status, WNOHANG) == runner;
    if (!ended) std::this_thread::sleep_for(milliseconds(10));
  }
  if (!ended) {
    kill(runner, SIGKILL);
    waitpid(runner, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "the recording went on after the terminal closed";
  if (!c.in_a_shell) {
    EXPECT_EQ(status, 0) << "the recording ended with status " << status;
  }
  EXPECT_TRUE(wav_sizes_match(read_file(path))) << "the file was not finished";
}

INSTANTIATE_TEST_SUITE_P(Terminals, HangUp,
                         testing::Values(HangUpCase{"recording", false},
                                         HangUpCase{"recording_in_a_shell", true}),
                         [](const auto &info) { return std::string(info.param.name); });

class FullDiskTest : public testing::TestWithParam<const char *> {};

// A full disk: a WAV header still describes what reached the file, the
// other containers end where their last whole page, cluster or frame does,
// and the message says how much audio the file keeps. A small tmpfs in a
// mount namespace of its own (root only) plays the disk.
TEST_P(FullDiskTest, LeavesACleanFileAndSaysWhatWasKept) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const TempFolder dir;
  const std::string file = GetParam();
  ASSERT_EQ(mkdir((dir / "disk").c_str(), 0755), 0);
  std::string command = "mount -t tmpfs -o size=256k tmpfs '" + dir / "disk" + "' || exit 99; ";
  for (const auto &word : under_daemon({"record", "--duration", "60", dir / ("disk/" + file)}))
    command += "'" + word + "' ";
  command += "; status=$?; cp '" + dir / ("disk/" + file) + "' '" + dir / file + "'; exit $status";
  const Outcome result =
      run({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", command});
  ASSERT_NE(result.status, 99) << "no tmpfs: " << result.err;
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("zelaudio: cannot write " + dir / ("disk/" + file) +
                                     ": No space left on device; the file keeps "))
      << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
  const std::string kept = dir / file;
  EXPECT_GT(read_file(kept).size(), 150000u);
  if (file.ends_with(".wav")) {
    EXPECT_TRUE(wav_sizes_match(read_file(kept))) << "the header was not finished";
  }
  if (file.ends_with(".opus")) {
    EXPECT_EQ(ogg_page_fault(read_file(kept)), "");
  }
  // Players read it to its end without a complaint.
  const Outcome check = run({kFfmpeg, "-v", "error", "-i", kept, "-f", "null", "-"});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.err, "");
  const auto decoded = decode(kept, 48000);
  // What the message says was kept is what decodes, to the hundredth it
  // gives and the Opus pre-skip that decoders drop: a frame (20 ms and more)
  // counted that the file does not hold is told apart.
  const double said = std::atof(result.err.c_str() + result.err.rfind("keeps ") + 6);
  EXPECT_NEAR(static_cast<double>(decoded.size()) / 48000, said, 0.012) << result.err;
  expect_tone(decoded, 48000);
}

// Matroska holds raw PCM, 64 ms a frame.
// The daemon's bare frames on a full disk end with the last whole frame,
// as the containers end with their last whole page, cluster or frame.
TEST(FullDisk, ABareRecordingEndsWithAWholeFrame) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const TempFolder dir;
  ASSERT_EQ(mkdir((dir / "disk").c_str(), 0755), 0);
  std::string command = "mount -t tmpfs -o size=200k tmpfs '" + dir / "disk" + "' || exit 99; ";
  command += shell_words(under_daemon(
      {"record", "--container", "bare", "--codec", "raw", "--duration", "60", dir / "disk/a.raw"}));
  command += "; status=$?; cp '" + dir / "disk/a.raw" + "' '" + dir / "a.raw" + "'; exit $status";
  const Outcome result =
      run({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", command});
  ASSERT_NE(result.status, 99) << "no tmpfs: " << result.err;
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("zelaudio: cannot write " + dir / "disk/a.raw" +
                                     ": No space left on device; the file keeps "))
      << result.err;
  constexpr std::size_t kFrameBytes = 3072 * 2;  // 64 ms at 48000 Hz
  const std::size_t kept = read_file(dir / "a.raw").size();
  EXPECT_GT(kept, 100000u);
  EXPECT_EQ(kept % kFrameBytes, 0u) << kept << " bytes: part of a frame at the end";
  const double said = std::atof(result.err.c_str() + result.err.rfind("keeps ") + 6);
  EXPECT_NEAR(static_cast<double>(kept) / 2 / 48000, said, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Containers, FullDiskTest,
                         testing::Values("a.wav", "a.opus", "a.aac", "a.mka"),
                         [](const auto &info) { return std::string(info.param).substr(2); });

}  // namespace
}  // namespace zelaudio::cli_test
