// Frames per second through `zelaudiosrc ! fakesink` and through the
// library's own pull loop (open, pull and free every frame, close), against
// the same stand-in daemon in fast mode, in one run. Each repetition moves
// kFrames frames from open to close; the repetitions of the two are
// interleaved so that load on the machine hits both alike, and the ratio of
// the medians (zelaudiosrc / pull loop) is printed at the end.
//
//   gst_src_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <zelaudio.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using namespace zelaudio::mediad::bench;

constexpr int kFrames = 10000;

struct Shape {
  const char *name;
  int period_ms;
  const char *pipeline;  // the source's part
  std::size_t frame_size;
};

// 160-byte G.711 frames are 20 ms at 8000 Hz.
const Shape kG711 = {"g711_160B", 20, "zelaudiosrc codec=g711", 160};
const Shape kRaw = {"raw_6KiB", 64, "zelaudiosrc codec=raw samplerate=48000", 6144};

FastDaemon fast_daemon;

void pull_loop(benchmark::State &state, const Shape &shape) {
  fast_daemon.use(shape.period_ms);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ZELAudioStream *stream = open_library_stream(shape.frame_size);
    if (stream == nullptr) return state.SkipWithError("open failed");
    for (int i = 0; i < kFrames; ++i) {
      ZELAudioFrame *frame = zel_audio_stream_get_frame(stream, nullptr);
      if (frame == nullptr || frame->size != shape.frame_size) {
        zel_audio_stream_close(stream, nullptr);
        return state.SkipWithError("pull failed");
      }
      benchmark::DoNotOptimize(frame->data);
      zel_audio_frame_free(frame);
    }
    zel_audio_stream_close(stream, nullptr);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void zelaudiosrc(benchmark::State &state, const Shape &shape) {
  fast_daemon.use(shape.period_ms);
  const std::string description = std::string(shape.pipeline) +
                                  " num-buffers=" + std::to_string(kFrames) +
                                  " ! fakesink sync=false";
  for (auto _ : state) {
    GstElement *pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (pipeline == nullptr) return state.SkipWithError("no pipeline");
    GstBus *bus = gst_element_get_bus(pipeline);
    const auto start = std::chrono::steady_clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstMessage *message = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    const auto end = std::chrono::steady_clock::now();
    const bool eos = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message != nullptr) gst_message_unref(message);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    if (!eos) return state.SkipWithError("the pipeline did not reach EOS");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// Prints the ratio of the medians once every run is in.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end() && run.aggregate_name == "median")
        rates_[run.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char *shape : {kG711.name, kRaw.name}) {
      const double gst = rates_[std::string("zelaudiosrc/") + shape];
      const double library = rates_[std::string("pull_loop/") + shape];
      if (library > 0)
        std::printf(
            "%s: zelaudiosrc ! fakesink %.0f frames/s, pull loop %.0f frames/s, "
            "ratio %.3f\n",
            shape, gst, library, gst / library);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
  enter_namespace_or_exit();
  gst_init(&argc, &argv);
  gst_registry_scan_path(gst_registry_get(), ZELAUDIO_GST_PLUGIN_DIR);
  for (const Shape *shape : {&kG711, &kRaw}) {
    using Function = void (*)(benchmark::State &, const Shape &);
    const std::pair<const char *, Function> runs[] = {{"zelaudiosrc/", zelaudiosrc},
                                                      {"pull_loop/", pull_loop}};
    for (const auto &[name, function] : runs)
      benchmark::RegisterBenchmark((name + std::string(shape->name)).c_str(), function, *shape)
          ->Iterations(1)
          ->ReportAggregatesOnly(true)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  }
  // Repetitions of the two take turns; many short ones give medians that a
  // busy machine moves little. Flags given on the command line win.
  std::vector<char *> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=21";
  args.insert(args.begin() + 1, {interleave.data(), repetitions.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fast_daemon.stop();
  benchmark::Shutdown();
  gst_deinit();
  return 0;
}
