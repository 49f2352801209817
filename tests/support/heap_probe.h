// Bytes of heap the process holds, for tests that prove a call allocated
// nothing or released everything it allocated.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELAUDIO_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELAUDIO_TEST_SANITIZER_HEAP 1
#endif
#endif

#if defined(ZELAUDIO_TEST_SANITIZER_HEAP)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

namespace zelaudio::test {

// Exact under the sanitizers; with glibc only while its per-thread cache is
// off (heap_probe_main.cpp restarts the test that way; CTest sets
// GLIBC_TUNABLES for others), because chunks parked in the cache count as in
// use.
inline std::size_t heap_in_use() {
#if defined(ZELAUDIO_TEST_SANITIZER_HEAP)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace zelaudio::test
