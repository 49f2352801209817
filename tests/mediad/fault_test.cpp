// Each fault the daemon can inject, seen through the library: the
// documented error, a stream that can still be closed, and no descriptor
// left behind.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <string>

#include "daemon_fixture.h"

namespace zelaudio::mediad::test {
namespace {

using namespace std::chrono_literals;

// One parameterised test starts a fresh daemon for each row of kCases, with the row's options
// after --fast, and runs the row's scenario against it through the library. The test process's
// descriptors are counted before and after the scenario, so a scenario must give up every stream
// it opens before it returns. The stall scenarios stop the daemon themselves, which is why a
// scenario is handed the Daemon object.
ZELAudioStream *open_g711() {
  return zel_audio_open_g711_stream(1, nullptr);
}

// The error code of a pull that must fail.
int failed_pull_code(ZELAudioStream *stream) {
  // Gives -1 when the pull set no error, which matches neither code that expect_stream_ended
  // accepts.
  GError *error = nullptr;
  FramePtr frame = pull(stream, &error);
  EXPECT_EQ(frame, nullptr);
  if (error == nullptr) return -1;
  const int code = error->code;
  g_error_free(error);
  return code;
}

// An acknowledgement cut short, whether to 10 bytes or to none, and a reset must look the same to
// the application: no stream, and this one code and message.
void expect_refused_open() {
  GError *error = nullptr;
  StreamPtr stream = adopt(zel_audio_open_g711_stream(1, &error));
  ASSERT_EQ(stream, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ZEL_AUDIO_ERROR_GENERIC);
  EXPECT_STREQ(error->message, "Audio stream could not be setup");
  g_error_free(error);
}

// After the daemon closed the stream, pulls fail (code 0 when no frame
// arrives, 1 when PULL cannot be sent) and closing still releases it.
void expect_stream_ended(StreamPtr stream) {
  // The second pull shows that the failure lasts.
  for (int i = 0; i < 2; ++i) {
    const int code = failed_pull_code(stream.get());
    EXPECT_TRUE(code == ZEL_AUDIO_ERROR_GENERIC || code == ZEL_AUDIO_ERROR_CONNECTION) << code;
  }
  // release() hands the stream to the explicit close; otherwise the StreamPtr would run its
  // deleter on a stream already closed.
  zel_audio_stream_close(stream.release(), nullptr);
}

// A G.711 sample is one byte, so 512 bytes at 8000 Hz are 64 ms of audio. A failed ASSERT leaves
// only this helper; the calling scenario goes on.
void pull_good_frames(ZELAudioStream *stream, int count) {
  for (int i = 0; i < count; ++i) {
    FramePtr frame = pull(stream);
    ASSERT_NE(frame, nullptr) << "good frame " << i;
    EXPECT_EQ(frame->size, 512u);
  }
}

// `name` ends the generated test's name, so it must be unique and hold only letters, digits and
// underscores.
struct FaultCase {
  const char *name;
  std::vector<std::string> options;
  std::function<void(Daemon &)> scenario;
};

const FaultCase kCases[] = {
    {"short_ack_10", {"--fault-short-ack=10"}, [](Daemon &) { expect_refused_open(); }},
    {"short_ack_0", {"--fault-short-ack=0"}, [](Daemon &) { expect_refused_open(); }},
    {"reset_ack", {"--fault-reset-ack"}, [](Daemon &) { expect_refused_open(); }},
    {"empty_every_3",
     {"--fault-empty-every=3"},
     [](Daemon &) {
       StreamPtr stream = adopt(open_g711());
       ASSERT_NE(stream, nullptr);
       guint64 previous = 0;
       // Pulls 3 and 6 come back empty, so the timestamp check below spans a gap twice: from pull
       // 2 to 4 and from 5 to 7. Both steps must still be one frame, 512 samples or 64000 us.
       for (int pull_number = 1; pull_number <= 7; ++pull_number) {
         if (pull_number % 3 == 0) {
           GError *error = nullptr;
           EXPECT_EQ(pull(stream.get(), &error), nullptr) << pull_number;
           ASSERT_NE(error, nullptr);
           EXPECT_STREQ(error->message, "Could not get audio frame");
           g_error_free(error);
           continue;
         }
         FramePtr frame = pull(stream.get());
         ASSERT_NE(frame, nullptr) << pull_number;
         // The empty frame takes no audio: the next one follows on.
         if (previous != 0) {
           EXPECT_EQ(frame->timestamp - previous, 64000u) << pull_number;
         }
         previous = frame->timestamp;
       }
     }},
    {"cut_payload_after_2",
     {"--fault-cut-payload=2"},
     [](Daemon &) {
       StreamPtr stream = adopt(open_g711());
       ASSERT_NE(stream, nullptr);
       pull_good_frames(stream.get(), 2);
       EXPECT_EQ(failed_pull_code(stream.get()), ZEL_AUDIO_ERROR_FRAME_CUT_SHORT);
       expect_stream_ended(std::move(stream));
     }},
    {"close_after_2",
     {"--fault-close-after=2"},
     [](Daemon &) {
       StreamPtr stream = adopt(open_g711());
       ASSERT_NE(stream, nullptr);
       pull_good_frames(stream.get(), 2);
       expect_stream_ended(std::move(stream));
     }},
    {"close_after_0",
     {"--fault-close-after=0"},
     [](Daemon &) {
       StreamPtr stream = adopt(open_g711());
       ASSERT_NE(stream, nullptr);
       expect_stream_ended(std::move(stream));
     }},
    {"trickle_3",
     {"--fault-trickle=3", "--period-ms=20", "--tone-frequency=500"},
     [](Daemon &) {
       StreamPtr stream = adopt(open_g711());
       ASSERT_NE(stream, nullptr);
       FrameDecoder decoder(ZEL_AUDIO_CODEC_G711, 8000, 8);
       Pcm pcm;
       guint64 first = 0;
       for (int i = 0; i < 6; ++i) {
         FramePtr frame = pull(stream.get());
         ASSERT_NE(frame, nullptr) << i;
         // 20 ms at 8000 Hz are 160 one-byte samples, however small the pieces they arrive in.
         ASSERT_EQ(frame->size, 160u);
         if (i == 0) first = frame->timestamp;
         EXPECT_EQ(frame->timestamp - first, 20000u * i);
         ASSERT_TRUE(decoder.decode(*frame, pcm));
       }
       // -6 dBFS is 10^(-6/20), about 0.501 of full scale. The row gives no --tone-level, so the
       // expected level rests on the daemon's default.
       EXPECT_NEAR(tone_amplitude(pcm.samples, 0, 500, 8000), std::pow(10.0, -6 / 20.0), 0.02);
     }},
    {"stall_open",
     {"--fault-stall"},
     [](Daemon &daemon) {
       // The open blocks until the daemon goes, so it needs its own thread. std::launch::async
       // matters: a deferred task would not start, and wait_for would report `deferred` instead of
       // `timeout`.
       auto opened = std::async(std::launch::async, [] {
         GError *error = nullptr;
         ZELAudioStream *stream = zel_audio_open_g711_stream(1, &error);
         const int code = error != nullptr ? error->code : -1;
         g_clear_error(&error);
         return std::make_pair(stream, code);
       });
       EXPECT_EQ(opened.wait_for(300ms), std::future_status::timeout) << "the open was answered";
       // Stopping the daemon ends the stalled connection, and the daemon exits cleanly.
       EXPECT_EQ(daemon.stop(), 0);
       const auto [stream, code] = opened.get();
       EXPECT_EQ(stream, nullptr);
       EXPECT_EQ(code, ZEL_AUDIO_ERROR_GENERIC);
     }},
    {"stall_pull",
     {"--fault-stall=pull"},
     [](Daemon &daemon) {
       StreamPtr stream = adopt(open_g711());
       ASSERT_NE(stream, nullptr);
       // `pulled` is declared after `stream`, so it is destroyed first, and its destructor waits
       // for the pull before the stream is closed.
       auto pulled =
           std::async(std::launch::async, [&stream] { return failed_pull_code(stream.get()); });
       EXPECT_EQ(pulled.wait_for(300ms), std::future_status::timeout) << "the pull was answered";
       EXPECT_EQ(daemon.stop(), 0);
       EXPECT_EQ(pulled.get(), ZEL_AUDIO_ERROR_GENERIC);
     }},
};

class FaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, GivesTheDocumentedErrorAndLeaksNothing) {
  ZELAUDIO_NEED_NAMESPACE();
  const FaultCase &c = GetParam();
  std::vector<std::string> options{"--fast"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  Daemon daemon(options);
  ASSERT_TRUE(daemon.ready());
  // Counted once the daemon is ready, so that descriptors opened while starting it do not pass for
  // a leak of the scenario.
  const int descriptors = open_descriptors();
  c.scenario(daemon);
  EXPECT_EQ(open_descriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelaudio::mediad::test
