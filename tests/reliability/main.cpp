// Test main of the reliability tests: moves the process into a private
// mount namespace with a fresh /var/run while it still has one thread, so
// that the daemons it starts serve the fixed socket path without touching
// the host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "private_namespace.h"
#include "support.h"

namespace {

std::string failure = "the private namespace was not entered";

std::string enter_private_daemon_path() {
  if (std::string why = zelaudio::tools::enter_private_namespace(); !why.empty()) return why;
  if (mkdir("/var/run/kestrel", 0755) != 0 && errno != EEXIST)
    return std::string("cannot create /var/run/kestrel: ") + strerror(errno);
  return {};
}

// --soak-seconds=N stands for ZELAUDIO_SOAK_SECONDS=N.
void read_own_options(int argc, char **argv) {
  constexpr std::string_view kSoakSeconds = "--soak-seconds=";
  for (int i = 1; i < argc; ++i)
    if (std::string_view arg = argv[i]; arg.starts_with(kSoakSeconds))
      setenv("ZELAUDIO_SOAK_SECONDS", std::string(arg.substr(kSoakSeconds.size())).c_str(), 1);
}

}  // namespace

const std::string &zelaudio::reliability::namespace_failure() {
  return failure;
}

int main(int argc, char **argv) {
  failure = enter_private_daemon_path();
  testing::InitGoogleTest(&argc, argv);
  read_own_options(argc, argv);
  return RUN_ALL_TESTS();
}
