// Test main for binaries that talk to a daemon on the fixed socket path:
// moves the process into a private mount namespace with a fresh /var/run
// (while still single-threaded), creates the socket's directory there, and
// keeps the reason if that failed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "private_namespace.h"
#include "private_path.h"

namespace {

std::string namespace_failure = "the private namespace was not entered";

std::string enter_private_daemon_path() {
  if (std::string why = zelaudio::tools::enter_private_namespace(); !why.empty()) return why;
  if (mkdir("/var/run/kestrel", 0755) != 0 && errno != EEXIST)
    return std::string("cannot create /var/run/kestrel: ") + strerror(errno);
  return {};
}

bool namespace_required() {
  const char *required = std::getenv("ZELAUDIO_REQUIRE_NAMESPACE");
  return required != nullptr && std::string(required) == "1";
}

}  // namespace

void zelaudio::test::require_private_daemon_path() {
  if (namespace_failure.empty()) return;
  if (namespace_required()) FAIL() << "no private mount namespace: " << namespace_failure;
  GTEST_SKIP() << "no private mount namespace: " << namespace_failure;
}

int main(int argc, char **argv) {
  namespace_failure = enter_private_daemon_path();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
