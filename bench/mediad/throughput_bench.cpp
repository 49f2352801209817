// Frames per second through the library against the stand-in daemon in fast
// mode, beside a minimal hand-written client on the same daemon (PULL, the
// 24-byte header, the payload), for a 160-byte G.711 frame and a 6 KiB raw
// frame. The ratio library/hand-written is printed at the end.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <zelaudio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using namespace zelaudio::mediad::bench;

// Shared by both clients. The first use() starts the daemon, and later calls with the same period
// keep it running.
FastDaemon fast_daemon;

// open_line serves the hand-written client only; the library client picks its stream from
// frame_size, where 160 means G.711 and anything else raw.
struct Shape {
  const char *name;
  int period_ms;
  const char *open_line;
  std::size_t frame_size;
};

const Shape kG711 = {"g711_160B", 20,
                     "OPEN audio audiobitrate=64000&audiosamplerate=8000&audiocodec=g711&"
                     "audiochannel=1&audio=1&audionbrofchannels=1\n",
                     160};
// 64 ms at 48000 Hz is 3072 mono samples, and at two bytes each that gives the 6144 bytes expected
// per frame.
const Shape kRaw = {"raw_6KiB", 64,
                    "OPEN audio &audiosamplerate=48000&audiocodec=raw&audiochannel=1&audio=1&"
                    "audionbrofchannels=1\n",
                    6144};

void library_client(benchmark::State &state, const Shape &shape) {
  fast_daemon.use(shape.period_ms);
  ZELAudioStream *stream = open_library_stream(shape.frame_size);
  if (stream == nullptr) return state.SkipWithError("open failed");
  for (auto _ : state) {
    ZELAudioFrame *frame = zel_audio_stream_get_frame(stream, nullptr);
    if (frame == nullptr || frame->size != shape.frame_size) {
      state.SkipWithError("pull failed");
      break;
    }
    zel_audio_frame_free(frame);
  }
  zel_audio_stream_close(stream, nullptr);
  state.SetItemsProcessed(state.iterations());
}

bool recv_exactly(int fd, std::uint8_t *buffer, std::size_t size) {
  // MSG_WAITALL keeps one recv waiting for the full size; a closed connection or an error gives a
  // smaller count or -1, so both come back as false.
  return recv(fd, buffer, size, MSG_WAITALL) == static_cast<ssize_t>(size);
}

void hand_client(benchmark::State &state, const Shape &shape) {
  fast_daemon.use(shape.period_ms);
  const int fd = connect_daemon();
  std::uint8_t ack[16];
  const std::string line = shape.open_line;
  // The checks run in order and stop at the first failure, so nothing is sent on a bad descriptor
  // and ack is read only once it has been filled.
  if (fd < 0 || send(fd, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size() ||
      !recv_exactly(fd, ack, sizeof(ack)) || ack[0] != 'O')
    return state.SkipWithError("open failed");
  std::vector<std::uint8_t> payload(1 << 16);
  for (auto _ : state) {
    std::uint8_t header[24];
    if (send(fd, "PULL\n", 5, MSG_NOSIGNAL) != 5 || !recv_exactly(fd, header, sizeof(header))) {
      state.SkipWithError("pull failed");
      break;
    }
    // The payload size is the header's first four bytes, lowest first: 00 18 00 00 is 0x18 << 8 =
    // 6144.
    const std::uint32_t size = header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24;
    // Comparing the size before reading also keeps the read inside the 64 KiB buffer.
    if (size != shape.frame_size || !recv_exactly(fd, payload.data(), size)) {
      state.SkipWithError("payload failed");
      break;
    }
    benchmark::DoNotOptimize(payload.data());
  }
  send(fd, "CLOSE\n", 6, MSG_NOSIGNAL);
  close(fd);
  state.SetItemsProcessed(state.iterations());
}

// Prints library/hand-written ratios once every run is in.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Rates are kept under the registered name, such as "library/g711_160B", which Finalize builds
  // again to look them up. A later run with the same name replaces the earlier rate.
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char *shape : {kG711.name, kRaw.name}) {
      const double library = rates_[std::string("library/") + shape];
      const double hand = rates_[std::string("hand_written/") + shape];
      // Looking up a missing name yields 0, so a shape without a hand-written rate prints no line
      // and nothing is divided by zero.
      if (hand > 0)
        std::printf("%s: library %.0f frames/s, hand-written %.0f frames/s, ratio %.3f\n", shape,
                    library, hand, library / hand);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
  enter_namespace_or_exit();
  for (const Shape *shape : {&kG711, &kRaw}) {
    // Registering both clients of a shape together lets them share one daemon. Real time is used
    // because CPU time would leave out the client's waits for the daemon.
    benchmark::RegisterBenchmark((std::string("library/") + shape->name).c_str(), library_client,
                                 *shape)
        ->MinTime(2.0)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("hand_written/") + shape->name).c_str(), hand_client,
                                 *shape)
        ->MinTime(2.0)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fast_daemon.stop();
  benchmark::Shutdown();
  return 0;
}
