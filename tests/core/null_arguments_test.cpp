// Every exported call given NULL for a pointer it needs, through the shared
// library: it returns its failure result, sets code 10 with the exact text
// when it takes an error location (and nothing when it does not), and
// changes, allocates and opens nothing.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "alsa_config.h"
#include "heap_probe.h"
#include "stream/record.h"
#include "test_namespace.h"

namespace {

using zelaudio::test::heap_in_use;
using zelaudio::test::open_descriptors;

// Drives one table of calls through two parameterized tests, one passing an error location and one
// passing none. Each case is a lambda that makes its call and turns that function's own failure
// result into true, so the test bodies need to know nothing about the function. The fixture opens
// a real output on ALSA's null device and owns the records the calls could touch, while a
// file-level pointer lets the plain release callback reach those records. SetUp must therefore
// have finished before a case runs, and after the call expect_untouched compares the records with
// their initial values.
constexpr char kParameter[] = "The parameter given must not be NULL";
// Shared by the play and delay calls, which test two pointers at once; the text does not tell
// which of the two was NULL.
constexpr char kParameters[] = "The parameters given must not be NULL";
// The call takes no error location: its result alone says it failed.
constexpr const char *kResultOnly = nullptr;

struct Handles;
// Valid only between SetUp and TearDown. A release callback receives nothing but the buffer, so
// this is its only way to the running test's records.
Handles *current = nullptr;
// Declared ahead because Handles names it in an initializer, while its body needs the complete
// Handles.
void release_into_handles(gpointer data);
// Static storage, not a heap block, so it must not reach g_free. The text fills it exactly: 15
// characters and the terminator.
char buffer[16] = "caller's buffer";

// What the calls get besides the NULL: a real output and stream record,
// and places a failing call must leave as they were.
struct Handles {
  ZELAudioOutput *output = nullptr;
  // The closing -1 is the connection, meaning that none is open. The connect cases with a missing
  // service or parameters must leave it at -1.
  _ZELAudioStream stream{16,     1,     ZEL_AUDIO_CHANNEL_MONO, 48000,
                         128000, 64000, ZEL_AUDIO_CODEC_OPUS,   -1};
  // Size 4 and timestamp 9 are nonzero, so a failing call that cleared the frame would be noticed.
  // The frame is a member of Handles, so it must not be passed to zel_audio_frame_free.
  ZELAudioFrame frame{4, 9, buffer, release_into_handles};
  // Nonzero, so that a delay query storing 0 before it fails would show.
  glong delay = 7;
  ZELAudioCodec codec = ZEL_AUDIO_CODEC_OPUS;
  ZELAudioChannelCapability capability = ZEL_AUDIO_CHANNEL_STEREO;
  std::vector<gpointer> released;  // what release_into_handles was given
};

// Records the buffer without freeing it, so an unwanted release appears as a non-empty list. It
// dereferences current unchecked, so it may run only while a fixture is set up.
void release_into_handles(gpointer data) {
  current->released.push_back(data);
}

// Arrays of plain gchar convert to gchar * without a cast, which C++ string literals do not.
gchar service[] = "audio";
gchar parameters[] = "a=1";

struct NullCase {
  // Becomes part of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char *name;
  // Makes the call; true when it returned its failure result.
  std::function<bool(Handles &, GError **)> call;
  // The first test compares this as a pointer: only the null kResultOnly means that no error is
  // expected, and an empty string would still demand one.
  const char *message;  // kResultOnly for a call without an error location
};

// GoogleTest finds this by argument type and prints the case's name in failure reports; without it
// the report would show the raw bytes of the struct.
void PrintTo(const NullCase &c, std::ostream *os) {
  *os << c.name;
}

class NullArgument : public zelaudio::test::AlsaConfigTest,
                     public testing::WithParamInterface<NullCase> {
 protected:
  void SetUp() override {
    AlsaConfigTest::SetUp();
    // Has to come before the open below, which then reaches ALSA's null device and needs no sound
    // hardware.
    use_config("pcm.!default { type null }\n");
    h_.output = zel_audio_open_output_pcm_16(-1, 48000, ZEL_AUDIO_CHANNEL_MONO, nullptr);
    ASSERT_NE(h_.output, nullptr);
    current = &h_;
    // The domain's quark is registered once, a GLib allocation of its own.
    zel_audio_error_quark();
  }

  void TearDown() override {
    // TearDown also runs when the assertion in SetUp failed, and then there is no output to close.
    if (h_.output != nullptr) zel_audio_output_close_pcm_16(h_.output, nullptr);
    current = nullptr;
    AlsaConfigTest::TearDown();
  }

  // Nothing the call was given besides the NULL has changed.
  void expect_untouched() const {
    EXPECT_EQ(h_.delay, 7);
    EXPECT_EQ(h_.codec, ZEL_AUDIO_CODEC_OPUS);
    EXPECT_EQ(h_.capability, ZEL_AUDIO_CHANNEL_STEREO);
    EXPECT_TRUE(h_.released.empty());
    EXPECT_EQ(h_.stream.connection, -1);
    EXPECT_EQ(h_.frame.size, 4u);
    EXPECT_EQ(h_.frame.timestamp, 9u);
    // Compares addresses, not text: the frame must still point to the same buffer.
    EXPECT_EQ(h_.frame.data, buffer);
    EXPECT_EQ(h_.frame.free_func, release_into_handles);
  }

  Handles h_;
};

TEST_P(NullArgument, FailsWithTheExactErrorAndChangesNothing) {
  GError *error = nullptr;
  EXPECT_TRUE(GetParam().call(h_, &error));
  if (GetParam().message == kResultOnly) {
    EXPECT_EQ(error, nullptr);
  } else {
    // Fatal, because the next checks read through error.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, ZEL_AUDIO_ERROR);
    EXPECT_EQ(error->code, ZEL_AUDIO_ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(error->message, GetParam().message);
  }
  // Accepts an error that is still NULL, so it serves both branches.
  g_clear_error(&error);
  expect_untouched();
}

TEST_P(NullArgument, WithoutAnErrorLocationAllocatesAndOpensNothing) {
  // Counted outside the two heap readings, so that whatever the counting allocates is not blamed
  // on the call.
  const int descriptors = open_descriptors();
  const std::size_t before = heap_in_use();
  const bool failed = GetParam().call(h_, nullptr);
  // Read before the first expectation, since the test framework may allocate while it evaluates
  // one.
  const std::size_t after = heap_in_use();
  EXPECT_TRUE(failed);
  EXPECT_EQ(after, before);
  EXPECT_EQ(open_descriptors(), descriptors);
  expect_untouched();
}

// Lets one call have both a NULL array and a bad codec; the error that comes back then tells which
// was tested first.
const auto kBadCodec = static_cast<ZELAudioCodec>(5);

INSTANTIATE_TEST_SUITE_P(
    Calls, NullArgument,
    testing::Values(
        // Capability queries.
        NullCase{"get_sources",
                 [](Handles &, GError **) { return zel_audio_get_sources(nullptr) == 0; },
                 kResultOnly},
        NullCase{"get_channel_capability",
                 [](Handles &, GError **) { return !zel_audio_get_channel_capability(1, nullptr); },
                 kResultOnly},
        NullCase{"get_codecs",
                 [](Handles &, GError **) { return zel_audio_get_codecs(nullptr) == 0; },
                 kResultOnly},
        NullCase{"get_samplerates",
                 [](Handles &, GError **e) {
                   // The two rate queries report failure as -1, unlike get_sources and get_codecs,
                   // which return 0.
                   return zel_audio_get_samplerates(nullptr, ZEL_AUDIO_CODEC_RAW, e) == -1;
                 },
                 kParameter},
        // The array location is tested before the codec.
        NullCase{"get_samplerates_bad_codec",
                 [](Handles &, GError **e) {
                   return zel_audio_get_samplerates(nullptr, kBadCodec, e) == -1;
                 },
                 kParameter},
        NullCase{"get_bitrates",
                 [](Handles &, GError **e) {
                   return zel_audio_get_bitrates(nullptr, ZEL_AUDIO_CODEC_AAC, 48000, e) == -1;
                 },
                 kParameter},
        NullCase{"get_bitrates_bad_codec",
                 [](Handles &, GError **e) {
                   return zel_audio_get_bitrates(nullptr, static_cast<ZELAudioCodec>(-1), 48000,
                                                 e) == -1;
                 },
                 kParameter},
        // Frames.
        NullCase{"frame_copy",
                 [](Handles &, GError **) { return zel_audio_frame_copy(nullptr) == nullptr; },
                 kResultOnly},
        NullCase{"frame_set_data",
                 [](Handles &, GError **e) {
                   // The buffer and release function are valid here. A failed call must not take
                   // the buffer over, so release_into_handles must not be called on it.
                   return !zel_audio_frame_set_data(nullptr, buffer, 4, release_into_handles, e);
                 },
                 kParameter},
        // A frame given no buffer keeps the one it holds.
        NullCase{"frame_set_data_no_data",
                 [](Handles &h, GError **e) {
                   // Size 8 and g_free differ from the frame's own 4 and release_into_handles, so
                   // storing either before testing the buffer would fail expect_untouched.
                   return !zel_audio_frame_set_data(&h.frame, nullptr, 8, g_free, e);
                 },
                 kParameter},
        NullCase{
            "frame_set_timestamp",
            [](Handles &, GError **e) { return !zel_audio_frame_set_timestamp(nullptr, 1, e); },
            kParameter},
        NullCase{"frame_get_data",
                 [](Handles &, GError **) { return zel_audio_frame_get_data(nullptr) == nullptr; },
                 kResultOnly},
        NullCase{"frame_get_size",
                 [](Handles &, GError **) { return zel_audio_frame_get_size(nullptr) == 0; },
                 kResultOnly},
        NullCase{"frame_get_timestamp",
                 [](Handles &, GError **) { return zel_audio_frame_get_timestamp(nullptr) == 0; },
                 kResultOnly},
        NullCase{"frame_free",
                 [](Handles &, GError **) {
                   // There is no result to test. Returning from the call counts as success, and
                   // the heap and descriptor counts do the real checking.
                   zel_audio_frame_free(nullptr);
                   return true;
                 },
                 kResultOnly},
        // Stream properties.
        NullCase{"stream_get_bitrate",
                 [](Handles &, GError **) { return zel_audio_stream_get_bitrate(nullptr) == 0; },
                 kResultOnly},
        NullCase{"stream_get_samplerate",
                 [](Handles &, GError **) { return zel_audio_stream_get_samplerate(nullptr) == 0; },
                 kResultOnly},
        NullCase{"stream_get_bit_depth",
                 [](Handles &, GError **) { return zel_audio_stream_get_bit_depth(nullptr) == 0; },
                 kResultOnly},
        NullCase{
            "stream_get_period_time",
            [](Handles &, GError **) { return zel_audio_stream_get_period_time(nullptr) == 0; },
            kResultOnly},
        NullCase{
            "stream_get_codec",
            [](Handles &h, GError **) { return !zel_audio_stream_get_codec(nullptr, &h.codec); },
            kResultOnly},
        NullCase{"stream_get_channel_capability",
                 [](Handles &h, GError **) {
                   return !zel_audio_stream_get_channel_capability(nullptr, &h.capability);
                 },
                 kResultOnly},
        // Streams.
        NullCase{
            "stream_get_frame",
            [](Handles &, GError **e) { return zel_audio_stream_get_frame(nullptr, e) == nullptr; },
            kParameter},
        NullCase{"stream_close",
                 [](Handles &, GError **e) { return !zel_audio_stream_close(nullptr, e); },
                 kParameter},
        // Transport building blocks: nothing is connected.
        NullCase{
            "connect_no_stream",
            [](Handles &, GError **) { return !zel_audio_connect(nullptr, service, parameters); },
            kResultOnly},
        NullCase{"connect_no_service",
                 [](Handles &h, GError **) {
                   return !zel_audio_connect(&h.stream, nullptr, parameters);
                 },
                 kResultOnly},
        NullCase{
            "connect_no_parameters",
            [](Handles &h, GError **) { return !zel_audio_connect(&h.stream, service, nullptr); },
            kResultOnly},
        NullCase{"read_audio_frame",
                 [](Handles &, GError **) { return read_audio_frame(nullptr) == nullptr; },
                 kResultOnly},
        // Playback: the write and the delay query test two pointers.
        NullCase{"play_no_output",
                 [](Handles &h, GError **e) {
                   return !zel_audio_output_play_pcm_16(nullptr, &h.frame, e);
                 },
                 kParameters},
        NullCase{"play_no_frame",
                 [](Handles &h, GError **e) {
                   return !zel_audio_output_play_pcm_16(h.output, nullptr, e);
                 },
                 kParameters},
        NullCase{"close_output",
                 [](Handles &, GError **e) { return !zel_audio_output_close_pcm_16(nullptr, e); },
                 kParameter},
        NullCase{"get_delay_no_output",
                 [](Handles &h, GError **e) {
                   // The delay location is real, so the 7 in it must survive the missing output.
                   return !zel_audio_output_get_delay_pcm_16(nullptr, &h.delay, e);
                 },
                 kParameters},
        NullCase{"get_delay_no_frames",
                 [](Handles &h, GError **e) {
                   return !zel_audio_output_get_delay_pcm_16(h.output, nullptr, e);
                 },
                 kParameters},
        NullCase{"drop_output",
                 [](Handles &, GError **e) { return !zel_audio_output_drop_pcm_16(nullptr, e); },
                 kParameter}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
