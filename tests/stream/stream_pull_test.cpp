// Pulling frames from and closing streams through the shared library
// against the scripted daemon: frame contents, sizes and timestamps, the
// exact commands on the wire, and every way a daemon can stop answering.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <malloc.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "test_namespace.h"

namespace {

using zelaudio::test::close_after_pull;
using zelaudio::test::close_at_once;
using zelaudio::test::cut_short;
using zelaudio::test::FakeDaemon;
using zelaudio::test::frame;
using zelaudio::test::header_cut_short;
using zelaudio::test::Reply;
using zelaudio::test::serving;

using FramePtr = std::unique_ptr<ZELAudioFrame, decltype(&zel_audio_frame_free)>;

class Pull : public testing::Test {
 protected:
  void SetUp() override { zelaudio::test::require_test_namespace(); }

  // Opens a G.711 stream (or raw, at 48000 Hz) on a daemon with this script.
  ZELAudioStream *open(std::vector<Reply> replies, bool raw = false) {
    daemon_.reset();  // first, or its going would take the new daemon's path
    daemon_ = std::make_unique<FakeDaemon>(serving(std::move(replies)));
    if (!daemon_->listening()) return nullptr;
    return raw ? zel_audio_open_pcm_16_stream(1, 48000, ZEL_AUDIO_CHANNEL_MONO, nullptr)
               : zel_audio_open_g711_stream(1, nullptr);
  }

  static FramePtr pull(ZELAudioStream *stream, GError **error) {
    return FramePtr(zel_audio_stream_get_frame(stream, error), zel_audio_frame_free);
  }

  std::string wire_after_open() {
    const std::string all = daemon_->transcript();
    return all.substr(std::min(all.find('\n') + 1, all.size()));
  }

  std::unique_ptr<FakeDaemon> daemon_;
};

void expect_error(GError *&error, gint code, const char *message) {
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, ZEL_AUDIO_ERROR);
  EXPECT_EQ(error->code, code);
  EXPECT_STREQ(error->message, message);
  g_clear_error(&error);
}

// The frame's bytes, read through the public getters.
std::vector<guint8> contents(ZELAudioFrame *f) {
  const auto *bytes = static_cast<const guint8 *>(zel_audio_frame_get_data(f));
  return std::vector<guint8>(bytes, bytes + zel_audio_frame_get_size(f));
}

// ---- Frames ----------------------------------------------------------------------

const std::vector<Reply> kFrames = {
    frame(160, 0),
    frame(100, 1),
    frame(6144, guint64{1} << 32),
    frame(1, (guint64{1} << 32) + 160),
    frame(65536 + 3, 0x00ff00ff00ff00ffu),
    frame(17, G_MAXUINT64),
};

TEST_F(Pull, FramesArriveWithTheirSizesTimestampsAndBytes) {
  for (bool raw : {false, true}) {
    ZELAudioStream *stream = open(kFrames, raw);
    ASSERT_NE(stream, nullptr);
    for (std::size_t i = 0; i < kFrames.size(); ++i) {
      GError *error = nullptr;
      const FramePtr f = pull(stream, &error);
      ASSERT_NE(f, nullptr) << i << (error != nullptr ? error->message : "");
      EXPECT_EQ(zel_audio_frame_get_size(f.get()), kFrames[i].size) << i;
      EXPECT_EQ(zel_audio_frame_get_timestamp(f.get()), kFrames[i].timestamp) << i;
      EXPECT_EQ(contents(f.get()), FakeDaemon::payload(i, kFrames[i].size)) << i;
      EXPECT_EQ(f->free_func, &free) << i;
      if (raw) {
        // Raw PCM lands in a 16-byte aligned block of whole 16-byte units.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f->data) % 16, 0u) << i;
        EXPECT_GE(malloc_usable_size(f->data), (kFrames[i].size + 15) / 16 * 16) << i;
      }
    }
    EXPECT_TRUE(zel_audio_stream_close(stream, nullptr));
    std::string expected;
    for (std::size_t i = 0; i < kFrames.size(); ++i) expected += "PULL\n";
    EXPECT_EQ(wire_after_open(), expected + "CLOSE\n") << raw;
    EXPECT_TRUE(daemon_->client_closed());
  }
}

TEST_F(Pull, ZeroSizeFrameIsNoFrameAndTheNextPullReadsTheFollowingOne) {
  ZELAudioStream *stream = open({frame(0, 5), frame(160, 6)});
  ASSERT_NE(stream, nullptr);
  GError *error = nullptr;
  EXPECT_EQ(pull(stream, &error), nullptr);
  expect_error(error, 0, "Could not get audio frame");
  const FramePtr next = pull(stream, &error);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->timestamp, 6u);
  EXPECT_EQ(contents(next.get()), FakeDaemon::payload(1, 160));
  EXPECT_TRUE(zel_audio_stream_close(stream, &error));
  EXPECT_EQ(wire_after_open(), "PULL\nPULL\nCLOSE\n");
}

TEST_F(Pull, FrameFreedAfterItsStreamWasClosedIsStillWhole) {
  ZELAudioStream *stream = open({frame(6144, 42)}, true);
  ASSERT_NE(stream, nullptr);
  FramePtr f = pull(stream, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(zel_audio_stream_close(stream, nullptr));
  daemon_.reset();
  EXPECT_EQ(contents(f.get()), FakeDaemon::payload(0, 6144));
  f.reset();
}

// ---- A daemon that stops answering -------------------------------------------

TEST_F(Pull, PayloadCutShortIsNoFrameAndCloseStillReleases) {
  ZELAudioStream *stream = open({frame(160, 1), cut_short(160, 100)});
  ASSERT_NE(stream, nullptr);
  GError *error = nullptr;
  EXPECT_NE(pull(stream, &error), nullptr);
  EXPECT_EQ(pull(stream, &error), nullptr);
  expect_error(error, ZEL_AUDIO_ERROR_FRAME_CUT_SHORT,
               "Audio frame cut short: 100 of 160 bytes arrived");
  EXPECT_EQ(wire_after_open(), "PULL\nPULL\n");
  // The daemon is gone, so CLOSE cannot go out; the stream is released anyway.
  EXPECT_FALSE(zel_audio_stream_close(stream, &error));
  expect_error(error, 1, "Could not close the stream");
}

// How a frame that did not come is reported: lost audio (a header whose
// payload was cut short) apart from a connection that ended between frames
// or inside a header; and what the next pull then gives.
struct MissingFrameCase {
  const char *name;
  Reply reply;  // the answer to the second PULL, after a whole frame
  bool raw;
  gint code;
  const char *message;
};

const MissingFrameCase kMissingFrames[] = {
    {"PayloadCutShort", cut_short(160, 100), false, ZEL_AUDIO_ERROR_FRAME_CUT_SHORT,
     "Audio frame cut short: 100 of 160 bytes arrived"},
    {"PayloadOneByteShort", cut_short(6144, 6143), true, ZEL_AUDIO_ERROR_FRAME_CUT_SHORT,
     "Audio frame cut short: 6143 of 6144 bytes arrived"},
    {"NoPayload", cut_short(65539, 0), false, ZEL_AUDIO_ERROR_FRAME_CUT_SHORT,
     "Audio frame cut short: 0 of 65539 bytes arrived"},
    {"HeaderCutShort", header_cut_short(160, 10), false, 0, "Could not get audio frame"},
    {"HeaderOneByteShort", header_cut_short(160, 23), true, 0, "Could not get audio frame"},
    {"ClosedBetweenFrames", close_after_pull(), false, 0, "Could not get audio frame"},
};

TEST_F(Pull, MissingFrameSaysWhetherAudioWasLostAndTheNextPullFindsTheDaemonGone) {
  for (const MissingFrameCase &c : kMissingFrames) {
    ZELAudioStream *stream = open({frame(160, 1), c.reply}, c.raw);
    ASSERT_NE(stream, nullptr) << c.name;
    GError *error = nullptr;
    EXPECT_NE(pull(stream, &error), nullptr) << c.name;
    EXPECT_EQ(pull(stream, &error), nullptr) << c.name;
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->domain, ZEL_AUDIO_ERROR) << c.name;
    EXPECT_EQ(error->code, c.code) << c.name;
    EXPECT_STREQ(error->message, c.message) << c.name;
    g_clear_error(&error);
    EXPECT_EQ(wire_after_open(), "PULL\nPULL\n") << c.name;  // waits until the daemon closed
    EXPECT_EQ(pull(stream, &error), nullptr) << c.name;
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->code, ZEL_AUDIO_ERROR_CONNECTION) << c.name;
    EXPECT_STREQ(error->message, "Can not connect to audio source") << c.name;
    g_clear_error(&error);
    EXPECT_FALSE(zel_audio_stream_close(stream, nullptr)) << c.name;
  }
}

TEST_F(Pull, DaemonClosingAfterTheLastFrameGivesNoFrameOnTheNextPull) {
  ZELAudioStream *stream = open({frame(160, 1), frame(160, 2), close_after_pull()});
  ASSERT_NE(stream, nullptr);
  GError *error = nullptr;
  EXPECT_NE(pull(stream, &error), nullptr);
  EXPECT_NE(pull(stream, &error), nullptr);
  EXPECT_EQ(pull(stream, &error), nullptr);
  expect_error(error, 0, "Could not get audio frame");
  EXPECT_EQ(wire_after_open(), "PULL\nPULL\nPULL\n");
  EXPECT_FALSE(zel_audio_stream_close(stream, &error));
  expect_error(error, 1, "Could not close the stream");
}

// The test process keeps SIGPIPE's default disposition, so a library send
// that let the broken pipe through would end the whole test binary here.
TEST_F(Pull, DaemonGoneBeforeThePullFailsToSendWithoutSigpipe) {
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  ASSERT_EQ(current.sa_handler, SIG_DFL);
  ZELAudioStream *stream = open({frame(160, 1), close_at_once()});
  ASSERT_NE(stream, nullptr);
  GError *error = nullptr;
  EXPECT_NE(pull(stream, &error), nullptr);
  EXPECT_EQ(wire_after_open(), "PULL\n");  // waits until the daemon has closed
  EXPECT_EQ(pull(stream, &error), nullptr);
  expect_error(error, 1, "Can not connect to audio source");
  EXPECT_EQ(pull(stream, &error), nullptr);  // a failed pull leaves the stream usable
  expect_error(error, 1, "Can not connect to audio source");
  EXPECT_FALSE(zel_audio_stream_close(stream, &error));
  expect_error(error, 1, "Could not close the stream");
}

// ---- Absent streams ------------------------------------------------------------

}  // namespace
