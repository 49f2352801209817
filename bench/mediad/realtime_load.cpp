// mediad_realtime_load [STREAMS] [SECONDS]: in real time, STREAMS clients
// (default 64), each on its own thread, pull 48 kHz Opus streams through the
// library for SECONDS (default 10). Reports how far behind the clock each
// frame arrives (arrival time minus the end of the frame's audio), and how
// many frames came against how many the clock allows. Run it as
//   taskset -c 0,1 mediad_realtime_load
// to hold the daemon and the clients to two cores.
#include <zelaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

std::uint64_t now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(t.tv_nsec) / 1000;
}

constexpr std::uint64_t kFrameUs = 20000;

struct Result {
  std::vector<std::int64_t> lags_us;  // arrival minus the end of the frame's audio
  std::uint64_t frames = 0;
  std::uint64_t first_timestamp = 0;
  std::uint64_t last_timestamp = 0;
  bool failed = false;
};

void client(double seconds, Result &result) {
  ZELAudioStream *stream = zel_audio_open_opus_stream(0, 48000, 1, ZEL_AUDIO_CHANNEL_MONO, nullptr);
  if (stream == nullptr) {
    result.failed = true;
    return;
  }
  const std::uint64_t end = now_us() + static_cast<std::uint64_t>(seconds * 1e6);
  while (now_us() < end) {
    ZELAudioFrame *frame = zel_audio_stream_get_frame(stream, nullptr);
    if (frame == nullptr) {
      result.failed = true;
      break;
    }
    const std::uint64_t arrived = now_us();
    if (result.frames == 0) result.first_timestamp = frame->timestamp;
    result.last_timestamp = frame->timestamp;
    result.lags_us.push_back(static_cast<std::int64_t>(arrived) -
                             static_cast<std::int64_t>(frame->timestamp + kFrameUs));
    ++result.frames;
    zel_audio_frame_free(frame);
  }
  zel_audio_stream_close(stream, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 64;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  zelaudio::mediad::bench::enter_namespace_or_exit();
  zelaudio::mediad::bench::Daemon daemon({});
  std::vector<Result> results(static_cast<std::size_t>(streams));
  std::vector<std::thread> threads;
  const std::uint64_t start = now_us();
  for (auto &r : results) threads.emplace_back(client, seconds, std::ref(r));
  for (auto &t : threads) t.join();
  const double elapsed = (now_us() - start) / 1e6;

  std::vector<std::int64_t> lags;
  std::uint64_t frames = 0;
  std::int64_t worst_final_lag = 0;
  int failed = 0;
  for (const Result &r : results) {
    lags.insert(lags.end(), r.lags_us.begin(), r.lags_us.end());
    frames += r.frames;
    failed += r.failed;
    if (!r.lags_us.empty()) worst_final_lag = std::max(worst_final_lag, r.lags_us.back());
  }
  std::sort(lags.begin(), lags.end());
  auto at = [&lags](double q) {
    return lags.empty() ? 0 : lags[static_cast<std::size_t>(q * (lags.size() - 1))];
  };
  const double expected = streams * seconds * 1e6 / kFrameUs;
  std::printf("%d Opus 48 kHz streams for %.1f s (%.1f s wall), %d failed\n", streams, seconds,
              elapsed, failed);
  std::printf("frames: %llu of %.0f the clock allows (%.1f%%)\n",
              static_cast<unsigned long long>(frames), expected, 100.0 * frames / expected);
  std::printf(
      "lag behind the clock (arrival - end of the frame's audio), ms: median %.2f, "
      "p99 %.2f, max %.2f; latest frames at most %.2f\n",
      at(0.5) / 1000.0, at(0.99) / 1000.0, at(1.0) / 1000.0, worst_final_lag / 1000.0);
  return failed == 0 ? 0 : 1;
}
