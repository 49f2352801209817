// The environment a daemon child is started with.
#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace zelaudio::test

// Enters the private namespace while the process is still single-threaded.
int main(int argc, char **argv) {
  zelaudio::test::enter_test_namespace();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
