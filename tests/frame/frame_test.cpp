// The frame record through the shared library: who releases which buffer,
// with which function and how often.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <cstring>
#include <memory>
#include <vector>

#include "heap_probe.h"

namespace {

using zelaudio::test::heap_in_use;

// Release functions that only record what they are handed; the buffers they
// get are static, so a release through any other function (g_free, free)
// aborts the test.
std::vector<gpointer> released_by_a;
// Kept apart from the first list, so a test can tell which function released a buffer and not
// merely that one did.
std::vector<gpointer> released_by_b;
void release_a(gpointer data) {
  released_by_a.push_back(data);
}
void release_b(gpointer data) {
  released_by_b.push_back(data);
}

char buffer_a[16] = "first buffer";
char buffer_b[16] = "second buffer";

using FramePtr = std::unique_ptr<ZELAudioFrame, decltype(&zel_audio_frame_free)>;
// The deleter is a function pointer, so it has to be passed along with the frame. Calling reset()
// on the result frees the frame at a chosen point in the test.
FramePtr make_frame() {
  return FramePtr(zel_audio_frame_new(), zel_audio_frame_free);
}
FramePtr copy_of(ZELAudioFrame *frame) {
  return FramePtr(zel_audio_frame_copy(frame), zel_audio_frame_free);
}

class Frame : public testing::Test {
 protected:
  // The lists are global and outlive a test, so entries from an earlier one would spoil the
  // comparisons.
  void SetUp() override {
    released_by_a.clear();
    released_by_b.clear();
  }
};

TEST_F(Frame, NewFrameIsEmptyAndReleasesThroughGFree) {
  auto frame = make_frame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->size, 0u);
  EXPECT_EQ(frame->timestamp, 0u);
  EXPECT_EQ(frame->data, nullptr);
  EXPECT_EQ(frame->free_func, g_free);
  EXPECT_EQ(zel_audio_frame_get_data(frame.get()), nullptr);
  EXPECT_EQ(zel_audio_frame_get_size(frame.get()), 0u);
  EXPECT_EQ(zel_audio_frame_get_timestamp(frame.get()), 0u);
}

TEST_F(Frame, SetDataTwiceReleasesTheFirstBufferOnceWithTheFirstFunction) {
  auto frame = make_frame();
  ASSERT_TRUE(zel_audio_frame_set_data(frame.get(), buffer_a, 4, release_a, nullptr));
  EXPECT_TRUE(released_by_a.empty());
  ASSERT_TRUE(zel_audio_frame_set_data(frame.get(), buffer_b, 8, release_b, nullptr));
  // One entry holding buffer_a: replacing the buffer released the old one at once, through the
  // function it came with.
  EXPECT_EQ(released_by_a, std::vector<gpointer>{buffer_a});
  EXPECT_TRUE(released_by_b.empty());
  EXPECT_EQ(zel_audio_frame_get_data(frame.get()), buffer_b);
  EXPECT_EQ(zel_audio_frame_get_size(frame.get()), 8u);
  EXPECT_EQ(frame->free_func, release_b);

  frame.reset();
  // Still a single entry, so freeing the frame did not release buffer_a a second time.
  EXPECT_EQ(released_by_a, std::vector<gpointer>{buffer_a});
  EXPECT_EQ(released_by_b, std::vector<gpointer>{buffer_b});
}

TEST_F(Frame, WithoutAReleaseFunctionTheBufferStaysTheCallers) {
  auto frame = make_frame();
  ASSERT_TRUE(zel_audio_frame_set_data(frame.get(), buffer_a, 4, release_a, nullptr));
  // The NULL applies to the new buffer only; buffer_a still goes through release_a as it is
  // replaced.
  ASSERT_TRUE(zel_audio_frame_set_data(frame.get(), buffer_b, 8, nullptr, nullptr));
  EXPECT_EQ(released_by_a, std::vector<gpointer>{buffer_a});
  EXPECT_EQ(frame->free_func, nullptr);
  frame.reset();  // a release of the static buffer_b would abort here
  EXPECT_EQ(released_by_a, std::vector<gpointer>{buffer_a});
  EXPECT_TRUE(released_by_b.empty());
}

TEST_F(Frame, SettingTheBufferItAlreadyHoldsDoesNotReleaseIt) {
  auto frame = make_frame();
  ASSERT_TRUE(zel_audio_frame_set_data(frame.get(), buffer_a, 4, release_a, nullptr));
  // The same pointer with a new size and function: both are replaced, 4 by 2 and release_a by
  // release_b, but the buffer is still in use and must not be released.
  ASSERT_TRUE(zel_audio_frame_set_data(frame.get(), buffer_a, 2, release_b, nullptr));
  EXPECT_TRUE(released_by_a.empty());
  EXPECT_TRUE(released_by_b.empty());
  EXPECT_EQ(zel_audio_frame_get_size(frame.get()), 2u);
  EXPECT_EQ(frame->free_func, release_b);

  frame.reset();
  EXPECT_TRUE(released_by_a.empty());
  EXPECT_EQ(released_by_b, std::vector<gpointer>{buffer_a});
}

TEST_F(Frame, TimestampIsStoredAsGiven) {
  auto frame = make_frame();
  GError *error = nullptr;
  // The largest 64-bit value would not survive storage in a narrower type.
  EXPECT_TRUE(zel_audio_frame_set_timestamp(frame.get(), G_MAXUINT64, &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(zel_audio_frame_get_timestamp(frame.get()), G_MAXUINT64);
  EXPECT_TRUE(zel_audio_frame_set_timestamp(frame.get(), 7, nullptr));
  EXPECT_EQ(frame->timestamp, 7u);
}

// ---- Copies -----------------------------------------------------------------

TEST_F(Frame, CopyOfANewFrameIsEmpty) {
  auto source = make_frame();
  auto copy = copy_of(source.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), source.get());
  EXPECT_EQ(copy->size, 0u);
  EXPECT_EQ(copy->timestamp, 0u);
  EXPECT_EQ(copy->data, nullptr);
}

// The copy's buffer is the library's own: the caller's release function is
// never handed a buffer the caller did not provide.
TEST_F(Frame, CopyHoldsItsOwnBufferReleasedWithGFree) {
  auto source = make_frame();
  char payload[] = "0123456789";
  // Six of the ten characters, so the copy must go by the size given and not by the string's
  // terminator.
  ASSERT_TRUE(zel_audio_frame_set_data(source.get(), payload, 6, release_a, nullptr));
  // Needs more than 32 bits, so a shortened timestamp would differ in the copy.
  ASSERT_TRUE(zel_audio_frame_set_timestamp(source.get(), 0x1122334455667788u, nullptr));

  auto copy = copy_of(source.get());
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->data, nullptr);
  EXPECT_NE(copy->data, source->data);
  EXPECT_EQ(copy->size, 6u);
  EXPECT_EQ(copy->timestamp, 0x1122334455667788u);
  EXPECT_EQ(std::memcmp(copy->data, "012345", 6), 0);
  EXPECT_EQ(copy->free_func, g_free);

  payload[0] = 'X';  // the copy does not share the source's bytes
  EXPECT_EQ(static_cast<const char *>(copy->data)[0], '0');

  // The copy goes first: the list staying empty shows that its buffer did not pass through
  // release_a, which then receives only the source's payload.
  copy.reset();
  EXPECT_TRUE(released_by_a.empty());
  source.reset();
  EXPECT_EQ(released_by_a, std::vector<gpointer>{payload});
}

TEST_F(Frame, CopyOfAFrameWithoutReleaseFunctionDoesNotLeak) {
  auto source = make_frame();
  ASSERT_TRUE(zel_audio_frame_set_data(source.get(), buffer_b, sizeof buffer_b, nullptr, nullptr));

  const std::size_t before = heap_in_use();
  // Held as a raw pointer so that it can be freed before the second heap reading.
  ZELAudioFrame *copy = zel_audio_frame_copy(source.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->free_func, g_free);
  EXPECT_EQ(std::memcmp(copy->data, buffer_b, sizeof buffer_b), 0);
  zel_audio_frame_free(copy);
  // The source lives through both readings and cancels out. Had the copy inherited the source's
  // missing release function, its 16 bytes would remain counted here.
  EXPECT_EQ(heap_in_use(), before);
}

}  // namespace
