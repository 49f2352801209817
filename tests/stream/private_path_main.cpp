// Test main for binaries that talk to a daemon on the fixed socket path: the
// private namespace must be entered while the process is single-threaded.
#include <gtest/gtest.h>

#include "test_namespace.h"

int main(int argc, char **argv) {
  zelaudio::test::enter_test_namespace();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
