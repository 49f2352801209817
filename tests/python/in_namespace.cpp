// Runs a command (the Python tests) inside a private mount namespace in which
// the daemon's fixed socket folder is a fresh tmpfs, as the C++ tests' main()
// does for itself. Without one it exits 77 (skipped), or 1 when
// ZELAUDIO_REQUIRE_NAMESPACE=1.
//
//   python_in_namespace COMMAND [ARG...]
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "test_namespace.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: python_in_namespace COMMAND [ARG...]\n");
    return 2;
  }
  zelaudio::test::enter_test_namespace();
  if (const std::string &why = zelaudio::test::test_namespace_failure(); !why.empty()) {
    std::fprintf(stderr, "no private namespace: %s\n", why.c_str());
    return zelaudio::test::test_namespace_required() ? 1 : 77;
  }
  execv(argv[1], argv + 1);
  std::fprintf(stderr, "python_in_namespace: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
