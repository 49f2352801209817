// Many streams opened, pulled and closed in a loop from several threads
// against the daemon in fast mode, for ZELAUDIO_SOAK_SECONDS (20 by
// default; set it, or pass --soak-seconds=N, for a longer run). After a
// warm-up the process must hold exactly the descriptors it held before and
// no more heap, after every tenth of the run.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace zelaudio::reliability {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 10;
constexpr int kMaxFramesPerStream = 8;
constexpr double kDefaultSeconds = 20;
constexpr ZELAudioCodec kCodecs[] = {ZEL_AUDIO_CODEC_RAW, ZEL_AUDIO_CODEC_G711,
                                     ZEL_AUDIO_CODEC_G726, ZEL_AUDIO_CODEC_AAC,
                                     ZEL_AUDIO_CODEC_OPUS};

double soak_seconds() {
  const char *value = std::getenv("ZELAUDIO_SOAK_SECONDS");
  const double seconds = value != nullptr ? std::atof(value) : 0;
  return seconds > 0 ? seconds : kDefaultSeconds;
}

struct Tally {
  std::atomic<long> streams{0};
  std::atomic<long> frames{0};
  std::mutex mutex;
  std::vector<std::string> faults;

  void fault(std::string what) {
    std::lock_guard lock(mutex);
    if (faults.size() < 10) faults.push_back(std::move(what));
  }
};

// One stream's life: frames must arrive with audio and rising timestamps;
// some are freed only after the stream is closed, as applications may.
void one_stream(ZELAudioCodec codec, int frames, Tally &tally) {
  GError *error = nullptr;
  ZELAudioStream *stream = open_default_stream(codec, &error);
  if (stream == nullptr) {
    tally.fault(std::string("open: ") + error->message);
    g_clear_error(&error);
    return;
  }
  std::vector<FramePtr> kept;
  guint64 last_timestamp = 0;
  for (int i = 0; i < frames; ++i) {
    FramePtr frame(zel_audio_stream_get_frame(stream, &error), zel_audio_frame_free);
    if (frame == nullptr) {
      tally.fault(std::string("pull: ") + error->message);
      g_clear_error(&error);
      break;
    }
    if (frame->size == 0 || (i > 0 && frame->timestamp <= last_timestamp))
      tally.fault("a frame without audio or out of order");
    last_timestamp = frame->timestamp;
    if (i % 2 == 1) kept.push_back(std::move(frame));
    tally.frames.fetch_add(1);
  }
  if (!zel_audio_stream_close(stream, &error)) {
    tally.fault(std::string("close: ") + error->message);
    g_clear_error(&error);
  }
  tally.streams.fetch_add(1);
}  // the kept frames outlive their stream

void soak_thread(int index, std::chrono::steady_clock::time_point end, Tally &tally) {
  for (unsigned n = static_cast<unsigned>(index); std::chrono::steady_clock::now() < end; ++n)
    one_stream(kCodecs[n % std::size(kCodecs)], 1 + static_cast<int>(n * 7 % kMaxFramesPerStream),
               tally);
}

void soak(std::chrono::duration<double> length, Tally &tally) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(length);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(soak_thread, i, end, std::ref(tally));
  for (auto &t : threads) t.join();
}

// The process after each round of the soak.
struct Held {
  int descriptors;
  std::size_t heap;
};

TEST(Soak, StreamsFromSeveralThreadsLeaveNoDescriptorOrHeapBehind) {
  ZELAUDIO_NEED_NAMESPACE();
  Daemon daemon({"--fast", "--log-level=error"});
  ASSERT_TRUE(daemon.start());
  const double seconds = soak_seconds();
  {
    Tally warm_up;
    soak(std::chrono::duration<double>(std::max(1.0, seconds / 10)), warm_up);
    ASSERT_EQ(warm_up.faults, std::vector<std::string>{});
  }

  // Checked after every round, so that a slow leak shows early and is not
  // hidden by glibc giving back some of its own bookkeeping later on (the
  // heap count only ever drifts down by itself).
  Tally tally;
  std::array<Held, kRounds> rounds{};
  const Held before{open_descriptors(), heap_in_use()};
  for (Held &held : rounds) {
    soak(std::chrono::duration<double>(seconds / kRounds), tally);
    held = Held{open_descriptors(), heap_in_use()};
  }

  EXPECT_EQ(tally.faults, std::vector<std::string>{});
  EXPECT_GT(tally.streams.load(), kThreads * kRounds);
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    EXPECT_EQ(rounds[round].descriptors, before.descriptors) << "after round " << round;
    EXPECT_LE(rounds[round].heap, before.heap) << "after round " << round;
  }
  EXPECT_EQ(daemon.stop(), 0);
  printf("%ld streams and %ld frames in %.0f s from %d threads\n", tally.streams.load(),
         tally.frames.load(), seconds, kThreads);
}

}  // namespace
}  // namespace zelaudio::reliability
