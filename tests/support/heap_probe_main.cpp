// Test main for binaries that measure heap use with heap_in_use(): the
// process restarts itself once with glibc's per-thread malloc cache turned
// off, so that a freed chunk no longer counts as in use.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "heap_probe.h"

#if !defined(ZELAUDIO_TEST_SANITIZER_HEAP)
namespace {

constexpr char kNoCache[] = "glibc.malloc.tcache_count=0";

bool malloc_cache_is_off() {
  const char *tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::string(tunables).find(kNoCache) != std::string::npos;
}

void restart_without_malloc_cache(char **argv) {
  const char *tunables = std::getenv("GLIBC_TUNABLES");
  std::string value = tunables != nullptr && *tunables != '\0' ? std::string(tunables) + ":" : "";
  value += kNoCache;
  setenv("GLIBC_TUNABLES", value.c_str(), 1);
  execv("/proc/self/exe", argv);
  std::perror("execv /proc/self/exe");
  std::exit(1);
}

// Listing the tests measures nothing; CTest lists them in a cross build under
// an emulator, which may not be able to restart the program.
bool only_listing(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--gtest_list_tests") return true;
  return false;
}

}  // namespace
#endif

int main(int argc, char **argv) {
#if !defined(ZELAUDIO_TEST_SANITIZER_HEAP)
  if (!malloc_cache_is_off() && !only_listing(argc, argv)) restart_without_malloc_cache(argv);
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
