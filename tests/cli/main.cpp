// The tests run in a private mount namespace, where nothing answers at the
// daemon's fixed socket path unless a test starts a daemon there.
#include <gtest/gtest.h>

#include "test_namespace.h"

int main(int argc, char **argv) {
  zelaudio::test::enter_test_namespace();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
