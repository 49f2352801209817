// The environment a daemon child is started with.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "daemon_process.h"
#include "test_namespace.h"

namespace zelaudio::test {
namespace {

// A setting the fixture adds replaces the inherited one of the same name:
// with both present, which one a program sees depends on how it reads its
// environment (glibc's getenv takes the first, qemu-user the last).
TEST(DaemonEnvironment, HoldsEachNameOnceWithTheAddedValue) {
  // In the private namespace no daemon answers, so start() waits for the
  // shell's end.
  ZELAUDIO_NEED_NAMESPACE();
  ASSERT_EQ(setenv("HOME", "/inherited-home", 1), 0);
  ASSERT_EQ(setenv("ZELAUDIO_TEST_KEPT", "kept", 1), 0);
  // Exits 10 when the shell's HOME is not the added value, 20 when an
  // inherited setting was lost, otherwise with the number of HOME settings
  // its execve was given.
  DaemonProcess child(
      "/bin/sh",
      {"-c",
       "[ \"$HOME\" = /fixture-home ] || exit 10; [ \"$ZELAUDIO_TEST_KEPT\" = kept ] || exit 20; "
       "exit $(tr '\\0' '\\n' </proc/$$/environ | grep -c '^HOME=')"},
      {"HOME=/fixture-home"});
  EXPECT_FALSE(child.start());
  EXPECT_EQ(child.stop(), 1);
}

// A test process killed while its daemon runs (by its time-out, say)
// takes the daemon with it. The daemon holds the write end of a pipe, and
// says on it that it runs; the read end sees the end of the pipe once the
// test process and its daemon are both gone.
TEST(DaemonLifetime, EndsWithTheKilledTestProcess) {
  ZELAUDIO_NEED_NAMESPACE();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t test_process = fork();
  ASSERT_GE(test_process, 0);
  if (test_process == 0) {
    setpgid(0, 0);  // so that whatever it leaves can be ended below
    close(fds[0]);
    const std::string say = "echo up >&" + std::to_string(fds[1]) + "; exec sleep 600";
    DaemonProcess daemon("/bin/sh", {"-c", say});
    daemon.start();  // waits for a socket that never answers
    _exit(0);
  }
  close(fds[1]);
  char up[3] = {};
  ASSERT_EQ(read(fds[0], up, sizeof(up)), 3) << "the daemon did not start";
  kill(test_process, SIGKILL);
  waitpid(test_process, nullptr, 0);
  pollfd end{fds[0], POLLIN, 0};
  const bool ended = poll(&end, 1, 10000) == 1 && read(fds[0], up, 1) == 0;
  EXPECT_TRUE(ended) << "the daemon outlived the test process that started it";
  kill(-test_process, SIGKILL);
  close(fds[0]);
}

}  // namespace
}  // namespace zelaudio::test

// Enters the private namespace while the process is still single-threaded.
int main(int argc, char **argv) {
  zelaudio::test::enter_test_namespace();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
