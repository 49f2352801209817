// Frames per second through `zelaudiosrc ! fakesink sync=false` beside the
// library's own pull loop (open, zel_audio_stream_get_frame and free every
// frame, close), on one stand-in daemon in fast mode, in one run.
//
//   taskset -c 8-11 gst_src_bench [ROUNDS [FRAMES]]   (default 31 rounds of 5000)
//
// For each frame shape the two take turns, round by round (the loop first
// in even rounds, the element first in odd ones), each moving FRAMES frames
// from open to close (the pipeline is built before its round's clock starts),
// so that load on the machine hits neighbouring rounds alike. The figure is the median over rounds
// of the ratio of the element's frame rate to that of the loop beside it (1.0: the element adds
// nothing), with its quartiles and range. CPU time per frame, of this process and of the daemon,
// says whether either side waits awake.
#include <gst/gst.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <zelaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using namespace zelaudio::mediad::bench;

struct Shape {
  const char *name;
  int period_ms;
  const char *source;  // the pipeline's source
  std::size_t frame_size;
};

// 160-byte G.711 frames are 20 ms at 8000 Hz; 6 KiB raw ones 64 ms at 48 kHz.
const Shape kShapes[] = {{"g711_160B", 20, "zelaudiosrc codec=g711", 160},
                         {"raw_6KiB", 64, "zelaudiosrc codec=raw samplerate=48000", 6144}};

// What one round took: wall time, and CPU time of this process and of the
// daemon, in seconds.
struct Round {
  double seconds = 0, cpu = 0, daemon_cpu = 0, switches = 0;
};

// Context switches of this process, its ended threads included.
double process_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

double process_cpu() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// User and system time of another process, from /proc (in clock ticks).
double cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  // After the name: state, then fields 4 to 13, then utime and stime.
  std::vector<std::string> fields;
  std::size_t at = name_end + 2;
  while (fields.size() < 13 && at < text.size()) {
    const std::size_t end = text.find(' ', at);
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

// Runs `body` and measures it; exits with `what` when it fails.
template <typename Body>
Round measure(pid_t daemon, const char *what, Body body) {
  Round round;
  const double cpu = process_cpu(), daemon_cpu = cpu_of(daemon), switches = process_switches();
  const auto start = std::chrono::steady_clock::now();
  if (!body()) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
  round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  round.cpu = process_cpu() - cpu;
  round.daemon_cpu = cpu_of(daemon) - daemon_cpu;
  round.switches = process_switches() - switches;
  return round;
}

bool pull_loop(const Shape &shape, int frames) {
  ZELAudioStream *stream = open_library_stream(shape.frame_size);
  if (stream == nullptr) return false;
  bool ok = true;
  for (int i = 0; i < frames && ok; ++i) {
    ZELAudioFrame *frame = zel_audio_stream_get_frame(stream, nullptr);
    ok = frame != nullptr && frame->size == shape.frame_size;
    if (frame != nullptr) zel_audio_frame_free(frame);
  }
  zel_audio_stream_close(stream, nullptr);
  return ok;
}

// From PLAYING to EOS and back to NULL; the pipeline is built beforehand.
bool element(GstElement *pipeline) {
  GstBus *bus = gst_element_get_bus(pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstMessage *message = gst_bus_timed_pop_filtered(
      bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  const bool eos = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  return eos;
}

Round element_round(const Shape &shape, int frames, pid_t daemon) {
  const std::string description = std::string(shape.source) +
                                  " num-buffers=" + std::to_string(frames) +
                                  " ! fakesink sync=false";
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  // A missing element leaves a partial pipeline and an error.
  if (pipeline == nullptr || error != nullptr) {
    std::fprintf(stderr, "no pipeline %s: %s\n", description.c_str(),
                 error != nullptr ? error->message : "no reason given");
    std::exit(1);
  }
  const Round round = measure(daemon, "zelaudiosrc", [&] { return element(pipeline); });
  gst_object_unref(pipeline);
  return round;
}

Round loop_round(const Shape &shape, int frames, pid_t daemon) {
  return measure(daemon, "the pull loop", [&] { return pull_loop(shape, frames); });
}

// The value at `part` (0 to 1) of the sorted values, between neighbours.
double quantile(std::vector<double> values, double part) {
  std::sort(values.begin(), values.end());
  const double at = part * (values.size() - 1);
  const std::size_t below = static_cast<std::size_t>(at);
  if (below + 1 >= values.size()) return values.back();
  return values[below] + (at - below) * (values[below + 1] - values[below]);
}

double median(const std::vector<double> &values) {
  return quantile(values, 0.5);
}

void report(const char *name, const std::vector<Round> &rounds, int frames) {
  std::vector<double> rates, cpu, daemon_cpu, load, switches;
  for (const Round &round : rounds) {
    rates.push_back(frames / round.seconds);
    cpu.push_back(round.cpu / frames * 1e6);
    daemon_cpu.push_back(round.daemon_cpu / frames * 1e6);
    load.push_back(round.cpu / round.seconds * 100);
    switches.push_back(round.switches / frames);
  }
  std::printf(
      "  %-24s %7.0f frames/s (quartiles %.0f..%.0f), CPU %5.1f us/frame (%3.0f %%), "
      "%.2f switches/frame, daemon %5.1f us/frame\n",
      name, median(rates), quantile(rates, 0.25), quantile(rates, 0.75), median(cpu), median(load),
      median(switches), median(daemon_cpu));
}

void run_shape(const Shape &shape, int rounds, int frames) {
  Daemon daemon({"--fast", "--period-ms=" + std::to_string(shape.period_ms)});
  const pid_t pid = daemon.pid();
  // Warm both, then take turns.
  loop_round(shape, frames, pid);
  element_round(shape, frames, pid);
  std::vector<Round> loop, gst;
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      loop.push_back(loop_round(shape, frames, pid));
      gst.push_back(element_round(shape, frames, pid));
    } else {
      gst.push_back(element_round(shape, frames, pid));
      loop.push_back(loop_round(shape, frames, pid));
    }
    ratios.push_back(loop.back().seconds / gst.back().seconds);
  }
  std::printf("%s: daemon --fast --period-ms=%d, %d rounds of %d frames each\n", shape.name,
              shape.period_ms, rounds, frames);
  report("pull loop", loop, frames);
  report("zelaudiosrc ! fakesink", gst, frames);
  std::vector<double> cpu_ratios;
  for (int i = 0; i < rounds; ++i) cpu_ratios.push_back(gst[i].cpu / loop[i].cpu);
  std::printf(
      "  ratio zelaudiosrc / pull loop, frames/s: median %.3f (quartiles %.3f..%.3f, "
      "range %.3f..%.3f); CPU per frame: median %.2f\n",
      median(ratios), quantile(ratios, 0.25), quantile(ratios, 0.75), quantile(ratios, 0),
      quantile(ratios, 1), median(cpu_ratios));
  std::fflush(stdout);
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: gst_src_bench [ROUNDS [FRAMES]]\n");
  std::exit(2);
}

int positive_argument(const char *text) {
  const int value = std::atoi(text);
  if (value <= 0) usage();
  return value;
}

}  // namespace

int main(int argc, char **argv) {
  enter_namespace_or_exit();
  gst_init(&argc, &argv);
  if (argc > 3) usage();
  const int rounds = argc > 1 ? positive_argument(argv[1]) : 31;
  const int frames = argc > 2 ? positive_argument(argv[2]) : 5000;
  gst_registry_scan_path(gst_registry_get(), ZELAUDIO_GST_PLUGIN_DIR);
  for (const Shape &shape : kShapes) run_shape(shape, rounds, frames);
  gst_deinit();
  return 0;
}
