// zelaudio-mediad-run as a user runs it: the command meets a daemon at the
// fixed path, the runner's exit status is the command's, signals reach the
// command (or stop the start-up), failures are one line, nothing the runner
// started outlives it, a daemon that dies is reported, PATH is searched as
// execvp does, and the folder behind /var/run of the runner's caller never
// changes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "temp_folder.h"

namespace zelaudio::mediad::test {
namespace {

namespace fs = std::filesystem;

// Skips when the runner cannot make its namespace here (unless required).
#define SKIP_WITHOUT_RUNNER_NAMESPACE(run)                                            \
  do {                                                                                \
    if ((run).status == 125 && (run).output.find("namespace") != std::string::npos) { \
      if (test_namespace_required()) FAIL() << (run).output;                          \
      GTEST_SKIP() << (run).output;                                                   \
    }                                                                                 \
  } while (0)

Finished run_runner(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), runner_path());
  return run_to_end(arguments);
}

// Whom the runner runs as: the caller's root, or the unprivileged user
// nobody, for whom the runner makes a user namespace as well.
enum class As { root, nobody };

// As nobody, the runner needs a user namespace, which an emulator may refuse.
#define SKIP_UNLESS_ABLE_TO_RUN_AS(as)                                 \
  do {                                                                 \
    if ((as) == As::nobody) {                                          \
      if (!real_root()) GTEST_SKIP() << "needs root to run as nobody"; \
      ZELAUDIO_NEED_USER_NAMESPACES();                                 \
    }                                                                  \
  } while (0)

struct StatusCase {
  const char *name;
  std::vector<std::string> command;
  int status;
  bool as_another_user = false;  // the runner then needs a user namespace
};

class RunnerStatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(RunnerStatusTest, ExitsWithTheCommandsStatus) {
  std::vector<std::string> arguments{"--fast", "--"};
  arguments.insert(arguments.end(), GetParam().command.begin(), GetParam().command.end());
  if (GetParam().as_another_user) SKIP_UNLESS_ABLE_TO_RUN_AS(As::nobody);
  const Finished run = run_runner(arguments);
  SKIP_WITHOUT_RUNNER_NAMESPACE(run);
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  EXPECT_FALSE(fs::exists(tools::kDaemonSocketDir)) << "the runner changed its caller's /var/run";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RunnerStatusTest,
    testing::Values(
        StatusCase{"success", {"true"}, 0}, StatusCase{"status_3", {"sh", "-c", "exit 3"}, 3},
        StatusCase{"killed_by_sigterm", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        StatusCase{"not_found", {"/nonexistent/command"}, 127},
        StatusCase{
            "sees_the_socket", {"sh", "-c", std::string("test -S ") + tools::kDaemonSocketPath}, 0},
        StatusCase{"probe_finds_no_440_hz_in_the_default_tone", {MEDIAD_PROBE_PATH, "440"}, 1},
        StatusCase{"no_root_needed",
                   {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                    ZELAUDIO_MEDIAD_RUN_PATH, "--fast", "--", MEDIAD_PROBE_PATH, "1000"},
                   0,
                   true}),
    [](const auto &info) { return std::string(info.param.name); });

// The options before -- reach the daemon: a probe for 440 Hz fails against
// the default tone (above) and passes when the daemon is told.
TEST(Runner, PassesItsOptionsToTheDaemon) {
  const Finished run =
      run_runner({"--fast", "--tone-frequency=440", "--", MEDIAD_PROBE_PATH, "440"});
  SKIP_WITHOUT_RUNNER_NAMESPACE(run);
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST(Runner, ADaemonThatCannotStartIsOneLine) {
  const Finished run = run_runner({"--period-ms=0", "--", "true"});
  SKIP_WITHOUT_RUNNER_NAMESPACE(run);
  EXPECT_EQ(run.status, 125);
  int runner_lines = 0;
  for (const std::string &line : lines_of(run.output))
    if (line.starts_with("zelaudio-mediad-run:")) ++runner_lines;
  EXPECT_EQ(runner_lines, 1) << run.output;
}

TEST(Runner, WithoutACommandItSaysHow) {
  const Finished run = run_runner({"--fast"});
  EXPECT_EQ(run.status, 125);
  EXPECT_NE(run.output.find("Usage: zelaudio-mediad-run"), std::string::npos);
}

// --help shows how the runner is used, in an 80-column terminal.
TEST(Runner, HelpFitsATerminal) {
  const Finished run = run_runner({"--help"});
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> lines = lines_of(run.output);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("Usage: zelaudio-mediad-run")) << run.output;
  for (const std::string &line : lines) EXPECT_LE(line.size(), 80u) << line;
}

// A SIGTERM sent to the runner ends the command, then the runner stops the
// daemon and reports the command's end.
TEST(Runner, ForwardsSigtermToTheCommand) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t runner = fork();
  if (runner == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    const std::string path = runner_path();
    execl(path.c_str(), path.c_str(), "--", "sh", "-c", "echo ready; exec sleep 30",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char text[64] = {};
  pollfd p{out[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the command did not start";
  const ssize_t got = read(out[0], text, sizeof(text) - 1);
  if (got <= 0) {  // the runner failed before the command: no namespace here
    int status = 0;
    waitpid(runner, &status, 0);
    close(out[0]);
    if (test_namespace_required()) FAIL() << "the runner did not start its command";
    GTEST_SKIP() << "the runner could not start its command";
  }
  EXPECT_STREQ(text, "ready\n");
  kill(runner, SIGTERM);
  int status = 0;
  waitpid(runner, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  // Every process that held the pipe, the daemon too, has ended.
  p.revents = 0;
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(read(out[0], text, sizeof(text)), 0) << "something still holds the runner's output";
  close(out[0]);
}

// Without -- the runner cannot tell the daemon's options from COMMAND: it
// says so first, in one line, and then shows how it is used.
TEST(Runner, WithoutTheSeparatorItSaysThatItIsMissing) {
  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--fast", "true"}}) {
    const Finished run = run_runner(arguments);
    EXPECT_EQ(run.status, 125);
    const std::vector<std::string> lines = lines_of(run.output);
    ASSERT_GE(lines.size(), 2u) << run.output;
    EXPECT_TRUE(lines[0].starts_with("zelaudio-mediad-run: ")) << run.output;
    EXPECT_NE(lines[0].find("--"), std::string::npos) << run.output;
    EXPECT_NE(lines[0].find("missing"), std::string::npos) << run.output;
    EXPECT_TRUE(lines[1].starts_with("Usage: zelaudio-mediad-run")) << run.output;
  }
}

// The command line that starts the runner with `arguments` as `as`, with
// `environment` (NAME=VALUE) set for it.
std::vector<std::string> runner_command(As as, const std::vector<std::string> &arguments,
                                        const std::vector<std::string> &environment = {}) {
  std::vector<std::string> argv;
  if (as == As::nobody)
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  argv.push_back("/usr/bin/env");
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.push_back(runner_path());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    std::getline(file, stat);
    const std::size_t name_end = stat.rfind(')');
    char state = 0;
    long ppid = 0;
    if (name_end == std::string::npos ||
        std::sscanf(stat.c_str() + name_end + 1, " %c %ld", &state, &ppid) != 2)
      continue;
    if (ppid == parent) children.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return children;
}

// The program a process was started as: its first argument, or its second
// when the kernel ran it through an interpreter of binfmt_misc (qemu-user
// under a cross build), which then comes first and is the process's exe.
std::string started_as(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream file(proc + "/cmdline");
  std::string argv0, argv1;
  std::getline(file, argv0, '\0');
  std::getline(file, argv1, '\0');
  std::error_code error;
  const fs::path exe = fs::read_symlink(proc + "/exe", error);
  const bool interpreted = !error && !argv1.empty() && fs::path(argv0) == exe &&
                           fs::path(argv1).is_absolute() && fs::path(argv1) != exe;
  return fs::path(interpreted ? argv1 : argv0).filename();
}

// The descendants of `ancestor` that were started as `program`.
std::vector<pid_t> descendants_started_as(pid_t ancestor, const std::string &program) {
  std::vector<pid_t> found;
  std::vector<pid_t> next{ancestor};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    for (const pid_t child : children_of(parent)) {
      if (started_as(child) == program) found.push_back(child);
      next.push_back(child);
    }
  }
  return found;
}

void sleep_ms(int ms) {
  const timespec t{ms / 1000, (ms % 1000) * 1'000'000L};
  nanosleep(&t, nullptr);
}

// The runner in the background, as a user's shell starts it: the test
// writes its standard input and reads its standard output and error from
// one pipe. The test is a subreaper, so that whatever the runner leaves
// behind is adopted by the test and ended at the end of the test.
class RunnerProcess {
 public:
  explicit RunnerProcess(std::vector<std::string> argv) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      auto args = ::zelaudio::test::c_strings(argv);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }

  ~RunnerProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    end_leftovers();
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
  }

  pid_t pid() const { return pid_; }
  const std::string &output() const { return text_; }

  // Reads output until `done` holds for it (true), or until the output
  // ends or `ms` pass (false).
  bool read_until(const std::function<bool(const std::string &)> &done, int ms) {
    for (int waited = 0; !done(text_); waited += 10) {
      if (waited >= ms || eof_) return false;
      read_some(10);
    }
    return true;
  }
  bool read_until(const std::string &text, int ms) {
    return read_until([&](const std::string &t) { return t.find(text) != std::string::npos; }, ms);
  }

  // True when every process holding the output pipe closes it within `ms`.
  bool output_closes_within(int ms) {
    for (int waited = 0; waited < ms; waited += 10)
      if (!read_some(10) && eof_) return true;
    return false;
  }

  // The runner's exit status (128+N when signal N ended it), or nothing
  // when it is still running after `ms`.
  std::optional<int> wait_exit(int ms) {
    for (int waited = 0; !status_ && waited <= ms; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      else
        read_some(10);
    }
    return status_;
  }

  void send(const std::string &text) {
    ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The runner run to its end, for SKIP_WITHOUT_RUNNER_NAMESPACE.
  Finished finish() {
    const std::optional<int> status = wait_exit(15000);
    return {status.value_or(-1), text_};
  }

 private:
  // Reads what arrives within `ms`; false when nothing did.
  bool read_some(int ms) {
    if (eof_) {
      sleep_ms(ms);
      return false;
    }
    pollfd p{output_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char buffer[512];
    const ssize_t n = read(output_, buffer, sizeof(buffer));
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    text_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // Ends every process the test adopted, and then theirs.
  static void end_leftovers() {
    for (int round = 0; round < 100; ++round) {
      const std::vector<pid_t> left = children_of(getpid());
      if (left.empty()) return;
      for (pid_t pid : left) kill(pid, SIGKILL);
      for (pid_t pid : left) waitpid(pid, nullptr, 0);
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool eof_ = false;
  std::string text_;
  std::optional<int> status_;
};

// When COMMAND did not start, the runner's own failure, or a skip when it
// could not make its namespace here.
#define FAIL_UNLESS_STARTED(run, started)                     \
  do {                                                        \
    if (!(started)) {                                         \
      const Finished finished = (run).finish();               \
      SKIP_WITHOUT_RUNNER_NAMESPACE(finished);                \
      FAIL() << "COMMAND did not start: " << finished.output; \
    }                                                         \
  } while (0)

struct OutlivingCase {
  const char *name;
  As as;
  const char *background;  // what COMMAND starts in the background
  bool kill_runner;        // SIGKILL the runner while COMMAND runs; else COMMAND exits 4
};

class RunnerOutlivingTest : public testing::TestWithParam<OutlivingCase> {};

// The daemon, COMMAND and a background child of COMMAND all hold the
// runner's output; once the runner has ended, so have they.
TEST_P(RunnerOutlivingTest, NothingOutlivesTheRunner) {
  const OutlivingCase &c = GetParam();
  SKIP_UNLESS_ABLE_TO_RUN_AS(c.as);
  const std::string script =
      std::string(c.background) + " & echo ready; " + (c.kill_runner ? "wait" : "exit 4");
  RunnerProcess run(runner_command(c.as, {"--fast", "--", "sh", "-c", script}));
  FAIL_UNLESS_STARTED(run, run.read_until("ready\n", 10000));
  if (c.kill_runner) {
    kill(run.pid(), SIGKILL);
    EXPECT_EQ(run.wait_exit(5000), 128 + SIGKILL);
  } else {
    EXPECT_EQ(run.wait_exit(15000), 4) << run.output();
  }
  EXPECT_TRUE(run.output_closes_within(5000))
      << "a process the runner started outlived it: " << children_of(getpid()).size()
      << " adopted by the test";
}

constexpr char kSleeper[] = "sleep 300";
// Ignored signals stay ignored across exec: SIGTERM does not end this one.
constexpr char kStubbornSleeper[] = "(trap '' TERM; exec sleep 300)";

INSTANTIATE_TEST_SUITE_P(
    Ends, RunnerOutlivingTest,
    testing::Values(OutlivingCase{"runner_killed", As::root, kSleeper, true},
                    OutlivingCase{"runner_killed_as_nobody", As::nobody, kSleeper, true},
                    OutlivingCase{"runner_killed_with_a_child_that_ignores_sigterm", As::root,
                                  kStubbornSleeper, true},
                    OutlivingCase{"command_leaves_a_background_child", As::root, kSleeper, false},
                    OutlivingCase{"command_leaves_a_background_child_as_nobody", As::nobody,
                                  kSleeper, false},
                    OutlivingCase{"command_leaves_a_child_that_ignores_sigterm", As::root,
                                  kStubbornSleeper, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A daemon that already answers on the path the runner's daemon is given:
// the runner's own daemon gives up, and the runner with it, before COMMAND.
TEST(Runner, ReadinessIsItsOwnDaemons) {
  ::zelaudio::test::TempFolder folder;
  const std::string socket = folder / "sock";
  RunnerProcess other({daemon_path(), "--fast", "--socket=" + socket});
  for (int waited = 0; waited < 10000 && access(socket.c_str(), F_OK) != 0; waited += 10)
    sleep_ms(10);
  ASSERT_EQ(access(socket.c_str(), F_OK), 0) << other.output();
  const Finished run =
      run_runner({"--fast", "--socket=" + socket, "--", "sh", "-c", "echo the command ran"});
  SKIP_WITHOUT_RUNNER_NAMESPACE(run);
  EXPECT_EQ(run.status, 125) << run.output;
  EXPECT_EQ(run.output.find("the command ran"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("zelaudio-mediad-run: the daemon did not start (exit status 2)"),
            std::string::npos)
      << run.output;
}

// A SIGTERM a moment after the start, while the daemon is being started: it
// is never taken by the daemon's child before its exec, so the runner ends
// as soon as the daemon stops, never after the stop limit.
TEST(Runner, ASignalAtOnceAfterTheStartIsNotSwallowed) {
  for (int round = 0; round < 40; ++round) {
    RunnerProcess run({runner_path(), "--fast", "--", "sleep", "3"});
    sleep_ms(round % 5);
    kill(run.pid(), SIGTERM);
    const std::optional<int> status = run.wait_exit(2500);
    if (status == 125 && run.output().find("namespace") != std::string::npos) {
      if (test_namespace_required()) FAIL() << run.output();
      GTEST_SKIP() << run.output();
    }
    ASSERT_EQ(status, 128 + SIGTERM) << "round " << round << ": " << run.output();
    EXPECT_EQ(run.output().find("did not stop"), std::string::npos) << run.output();
  }
}

struct StartUpSignalCase {
  const char *name;
  As as;
  int signal_number;
};

class RunnerStartUpSignalTest : public testing::TestWithParam<StartUpSignalCase> {};

// A daemon reading a FIFO as its input file is held in its start-up check
// until the FIFO gets data; a signal to the runner meanwhile stops it all.
TEST_P(RunnerStartUpSignalTest, StopsTheDaemonAndNeverStartsTheCommand) {
  const StartUpSignalCase &c = GetParam();
  SKIP_UNLESS_ABLE_TO_RUN_AS(c.as);
  ::zelaudio::test::TempFolder folder;
  const std::string fifo = folder / "input.wav";
  ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
  RunnerProcess run(
      runner_command(c.as, {"--input=file:" + fifo, "--", "sh", "-c", "echo the command ran"}));
  int writer = -1;  // opens once the daemon has opened the FIFO to read it
  for (int waited = 0; writer < 0 && waited < 10000; waited += 10) {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) sleep_ms(10);
  }
  FAIL_UNLESS_STARTED(run, writer >= 0);
  kill(run.pid(), c.signal_number);
  const std::optional<int> status = run.wait_exit(8000);
  close(writer);
  EXPECT_EQ(status, 128 + c.signal_number) << run.output();
  EXPECT_TRUE(run.output_closes_within(5000)) << "the daemon outlived the runner";
  EXPECT_EQ(run.output().find("the command ran"), std::string::npos) << run.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, RunnerStartUpSignalTest,
                         testing::Values(StartUpSignalCase{"sigint", As::root, SIGINT},
                                         StartUpSignalCase{"sigterm", As::root, SIGTERM},
                                         StartUpSignalCase{"sigint_as_nobody", As::nobody, SIGINT},
                                         StartUpSignalCase{"sigterm_as_nobody", As::nobody,
                                                           SIGTERM}),
                         [](const auto &info) { return std::string(info.param.name); });

struct DaemonDeathCase {
  const char *name;
  As as;
  int command_status;
  int runner_status;
};

class RunnerDaemonDeathTest : public testing::TestWithParam<DaemonDeathCase> {};

// COMMAND waits for a line on its input; the daemon is killed meanwhile.
TEST_P(RunnerDaemonDeathTest, SaysSoAtOnceAndLetsTheCommandFinish) {
  const DaemonDeathCase &c = GetParam();
  SKIP_UNLESS_ABLE_TO_RUN_AS(c.as);
  RunnerProcess run(runner_command(c.as, {"--fast", "--", "sh", "-c",
                                          "echo ready; read line; echo still running; exit " +
                                              std::to_string(c.command_status)}));
  FAIL_UNLESS_STARTED(run, run.read_until("ready\n", 10000));
  const std::vector<pid_t> daemons = descendants_started_as(run.pid(), "zelaudio-mediad");
  ASSERT_EQ(daemons.size(), 1u);
  ASSERT_EQ(kill(daemons[0], SIGKILL), 0);
  const auto runner_line = [](const std::string &text) {
    const std::size_t at = text.find("zelaudio-mediad-run: ");
    return at != std::string::npos && text.find('\n', at) != std::string::npos;
  };
  EXPECT_TRUE(run.read_until(runner_line, 5000)) << "no word of the daemon's end: " << run.output();
  EXPECT_FALSE(run.wait_exit(0)) << "the runner ended with the daemon";
  run.send("\n");
  EXPECT_EQ(run.wait_exit(10000), c.runner_status) << run.output();
  EXPECT_TRUE(run.output_closes_within(5000));
  EXPECT_NE(run.output().find("still running"), std::string::npos) << run.output();
  int runner_lines = 0;
  for (const std::string &line : lines_of(run.output()))
    if (line.starts_with("zelaudio-mediad-run:")) ++runner_lines;
  EXPECT_EQ(runner_lines, 1) << run.output();
}

INSTANTIATE_TEST_SUITE_P(Commands, RunnerDaemonDeathTest,
                         testing::Values(DaemonDeathCase{"command_succeeds", As::root, 0, 125},
                                         DaemonDeathCase{"command_fails", As::root, 3, 3},
                                         DaemonDeathCase{"command_succeeds_as_nobody", As::nobody,
                                                         0, 125}),
                         [](const auto &info) { return std::string(info.param.name); });

struct PathCase {
  const char *name;
  As as;
  std::vector<std::string> path;  // entries; those without a / are folders of the fixture
  const char *command;
  int status;
};

class RunnerPathTest : public testing::TestWithParam<PathCase> {};

// Fixture: "locked" (mode 0700, root's) holds an executable
// zelaudio-test-tool that nobody cannot reach; "open" holds
// zelaudio-test-plain, which is not executable.
TEST_P(RunnerPathTest, SearchesPathAsExecvpDoes) {
  const PathCase &c = GetParam();
  SKIP_UNLESS_ABLE_TO_RUN_AS(c.as);
  ::zelaudio::test::TempFolder folder;
  ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
  const auto make = [&](const std::string &dir, const std::string &name, mode_t dir_mode,
                        mode_t mode) {
    fs::create_directory(folder / dir);
    std::ofstream(folder / (dir + "/" + name)) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(chmod((folder / (dir + "/" + name)).c_str(), mode), 0);
    ASSERT_EQ(chmod((folder / dir).c_str(), dir_mode), 0);
  };
  make("locked", "zelaudio-test-tool", 0700, 0755);
  make("open", "zelaudio-test-plain", 0755, 0644);
  std::string path = "PATH=";
  for (const std::string &entry : c.path)
    path += (path.size() > 5 ? ":" : "") + (entry.find('/') == 0 ? entry : folder / entry);
  const Finished run = run_to_end(runner_command(c.as, {"--fast", "--", c.command}, {path}));
  SKIP_WITHOUT_RUNNER_NAMESPACE(run);
  EXPECT_EQ(run.status, c.status) << run.output;
  if (c.status == 127) {
    EXPECT_EQ(run.output.find("Permission denied"), std::string::npos) << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, RunnerPathTest,
                         testing::Values(PathCase{"not_found_past_an_unsearchable_folder",
                                                  As::nobody,
                                                  {"locked", "/usr/bin", "/bin"},
                                                  "zelaudio-test-tool",
                                                  127},
                                         PathCase{"found_past_an_unsearchable_folder",
                                                  As::nobody,
                                                  {"locked", "/usr/bin", "/bin"},
                                                  "true",
                                                  0},
                                         PathCase{"found_but_not_executable",
                                                  As::root,
                                                  {"open", "/usr/bin", "/bin"},
                                                  "zelaudio-test-plain",
                                                  126},
                                         PathCase{
                                             "found_but_not_executable_past_an_unsearchable_folder",
                                             As::nobody,
                                             {"locked", "open", "/usr/bin", "/bin"},
                                             "zelaudio-test-plain",
                                             126},
                                         PathCase{"not_found_anywhere",
                                                  As::root,
                                                  {"open", "/usr/bin", "/bin"},
                                                  "zelaudio-test-missing",
                                                  127}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelaudio::mediad::test
