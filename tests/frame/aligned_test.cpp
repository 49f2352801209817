// alligned_malloc: 16-byte aligned blocks whose length is the size rounded up
// to a multiple of 16, and no block when the rounding would wrap around.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct BlockCase {
  gsize size;
  gsize length;  // size rounded up to a multiple of 16
};

class AlignedBlock : public testing::TestWithParam<BlockCase> {};

// Filling the whole rounded length lets a memory checker catch a block that
// is shorter than promised even where malloc_usable_size rounds up itself.
TEST_P(AlignedBlock, IsAlignedAndHoldsTheRoundedLength) {
  void *block = alligned_malloc(GetParam().size);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
  EXPECT_GE(malloc_usable_size(block), GetParam().length);
  std::memset(block, 0xa5, GetParam().length);
  std::free(block);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AlignedBlock,
                         testing::Values(BlockCase{0, 0}, BlockCase{1, 16}, BlockCase{15, 16},
                                         BlockCase{16, 16}, BlockCase{17, 32}, BlockCase{32, 32},
                                         BlockCase{1000, 1008}, BlockCase{4097, 4112}),
                         [](const testing::TestParamInfo<BlockCase> &info) {
                           return std::to_string(info.param.size);
                         });

class AlignedOverflow : public testing::TestWithParam<gsize> {};

// Rounding these up wraps to a tiny length; a block of that length would be
// taken for one of the requested size.
TEST_P(AlignedOverflow, GivesNoBlock) {
  EXPECT_EQ(alligned_malloc(GetParam()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AlignedOverflow,
                         testing::Values(G_MAXSIZE, G_MAXSIZE - 1, G_MAXSIZE - 14),
                         [](const testing::TestParamInfo<gsize> &info) {
                           return "max_minus_" + std::to_string(G_MAXSIZE - info.param);
                         });

}  // namespace
