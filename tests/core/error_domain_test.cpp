// The library's error domain, and the heap probe the failure tests rely on.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include "heap_probe.h"

namespace {

TEST(ErrorDomain, IsOneQuarkNamedZELAudioError) {
  const GQuark first = zel_audio_error_quark();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(zel_audio_error_quark(), first);
  EXPECT_EQ(ZEL_AUDIO_ERROR, first);
  EXPECT_STREQ(g_quark_to_string(first), "ZELAudioError");
  EXPECT_EQ(g_quark_try_string("ZELAudioError"), first);
}

// Without this the "allocates nothing" checks could pass by measuring nothing.
TEST(HeapProbe, CountsABlockUntilItIsFreed) {
  const std::size_t before = zelaudio::test::heap_in_use();
  gpointer block = g_malloc(48);
  EXPECT_GE(zelaudio::test::heap_in_use(), before + 48);
  g_free(block);
  EXPECT_EQ(zelaudio::test::heap_in_use(), before);
}

}  // namespace
