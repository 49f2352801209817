// zelaudio-mediad-run as a user runs it: the command meets a daemon at the
// fixed path, the runner's exit status is the command's, signals reach the
// command, failures are one line, and the folder behind /var/run of the
// runner's caller never changes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_fixture.h"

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
  if (GetParam().as_another_user) ZELAUDIO_NEED_USER_NAMESPACES();
  const Finished run = run_runner(arguments);
  SKIP_WITHOUT_RUNNER_NAMESPACE(run);
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  EXPECT_FALSE(fs::exists("/var/run/kestrel")) << "the runner changed its caller's /var/run";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RunnerStatusTest,
    testing::Values(
        StatusCase{"success", {"true"}, 0}, StatusCase{"status_3", {"sh", "-c", "exit 3"}, 3},
        StatusCase{"killed_by_sigterm", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        StatusCase{"not_found", {"/nonexistent/command"}, 127},
        StatusCase{"sees_the_socket", {"sh", "-c", "test -S /var/run/kestrel/mdpsock"}, 0},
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

}  // namespace
}  // namespace zelaudio::mediad::test
