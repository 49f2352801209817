// Test main of the reliability tests: moves the process into a private
// mount namespace with a fresh /var/run while it still has one thread, so
// that the daemons it starts serve the fixed socket path without touching
// the host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "test_namespace.h"

namespace {

// --soak-seconds=N stands for ZELAUDIO_SOAK_SECONDS=N.
void read_own_options(int argc, char **argv) {
  constexpr std::string_view kSoakSeconds = "--soak-seconds=";
  for (int i = 1; i < argc; ++i)
    if (std::string_view arg = argv[i]; arg.starts_with(kSoakSeconds))
      setenv("ZELAUDIO_SOAK_SECONDS", std::string(arg.substr(kSoakSeconds.size())).c_str(), 1);
}

}  // namespace

int main(int argc, char **argv) {
  zelaudio::test::enter_test_namespace();
  testing::InitGoogleTest(&argc, argv);
  read_own_options(argc, argv);
  return RUN_ALL_TESTS();
}
