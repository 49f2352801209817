// The capture device's cost and latency against the library's own clients,
// in one run, beside one real-time stand-in daemon in a private namespace.
//
//   alsa_bench [SECONDS [STREAMS]]   (default 20 s, 4 streams of each)
//
// CPU: STREAMS `arecord -D zelaudio` and STREAMS `zelaudio record --codec
// raw`, all at once over the same SECONDS, each writing a 48 kHz WAV file;
// the CPU time (user and system, from wait4) of each program per stream,
// and their ratio.
//
// Latency: how soon a daemon frame's samples are readable through the
// device after the frame's audio has ended (when the daemon sends it),
// against a library stream pulled at the same time. The library's frames
// carry their capture times; the device's stream is stamped when the daemon
// accepted it, during snd_pcm_start: counted from the start's call the
// device's figures are upper bounds, from its return lower bounds.
extern "C" {
#include <alsa/asoundlib.h>
}

#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <zelaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "temp_folder.h"

extern char **environ;

namespace {

using namespace zelaudio::mediad::bench;

constexpr int kRate = 48000;
constexpr int kFrameMs = 64;  // the daemon's default period
constexpr std::uint64_t kFrameSamples = kRate * kFrameMs / 1000;

double monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- CPU ---------------------------------------------------------------------

pid_t spawn(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// CPU seconds the process used, once it has ended.
double cpu_seconds_of(pid_t pid, const char *name) {
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", name, status);
    std::exit(1);
  }
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

void measure_cpu(int seconds, int streams, const zelaudio::test::TempFolder &dir) {
  const std::string rate = std::to_string(kRate), duration = std::to_string(seconds);
  std::vector<pid_t> arecords, records;
  for (int i = 0; i < streams; ++i) {
    arecords.push_back(spawn({"arecord", "-q", "-D", "zelaudio", "-f", "S16_LE", "-r", rate, "-d",
                              duration, dir / ("arecord" + std::to_string(i) + ".wav")}));
    records.push_back(
        spawn({ZELAUDIO_CLI_PATH, "record", "--codec", "raw", "--rate", rate, "--duration",
               duration, dir / ("record" + std::to_string(i) + ".wav")}));
  }
  double arecord_cpu = 0, record_cpu = 0;
  for (pid_t pid : arecords) arecord_cpu += cpu_seconds_of(pid, "arecord");
  for (pid_t pid : records) record_cpu += cpu_seconds_of(pid, "zelaudio record");
  arecord_cpu /= streams;
  record_cpu /= streams;
  std::printf("cpu: %d s at %d Hz, %d streams of each at once\n", seconds, kRate, streams);
  std::printf("  arecord -D zelaudio       %8.1f ms CPU per stream\n", arecord_cpu * 1e3);
  std::printf("  zelaudio record --codec raw %6.1f ms CPU per stream\n", record_cpu * 1e3);
  std::printf("  ratio (arecord / zelaudio record): %.2f\n", arecord_cpu / record_cpu);
}

// ---- Latency -----------------------------------------------------------------

struct Percentiles {
  double p50, p99, max;
};

Percentiles percentiles(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {0, 0, 0};
  auto at = [&](double q) { return values[static_cast<std::size_t>(q * (values.size() - 1))]; };
  return {at(0.5), at(0.99), values.back()};
}

// Milliseconds from each frame's end to its receipt by a library client.
std::vector<double> library_lags(int seconds) {
  std::vector<double> lags;
  ZELAudioStream *stream = zel_audio_open_pcm_16_stream(1, kRate, ZEL_AUDIO_CHANNEL_MONO, nullptr);
  if (stream == nullptr) return lags;
  for (int k = 0; k < seconds * 1000 / kFrameMs; ++k) {
    ZELAudioFrame *frame = zel_audio_stream_get_frame(stream, nullptr);
    const double received = monotonic_ms();
    if (frame == nullptr) break;
    lags.push_back(received - (frame->timestamp / 1e3 + kFrameMs));
    zel_audio_frame_free(frame);
  }
  zel_audio_stream_close(stream, nullptr);
  return lags;
}

// Milliseconds from each frame's end to its samples being readable through
// the device, counting from the call to snd_pcm_start.
std::vector<double> device_lags(int seconds, double *start_spread) {
  std::vector<double> lags;
  snd_pcm_t *pcm = nullptr;
  if (snd_pcm_open(&pcm, "zelaudio", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return lags;
  // Periods of 1 ms, the least avail_min then: a wake-up as soon as a
  // frame's samples are there.
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_uframes_t period = kRate / 1000, buffer_size = kRate / 2;
  if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
      snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0 ||
      snd_pcm_hw_params_set_channels(pcm, hw, 1) < 0 ||
      snd_pcm_hw_params_set_rate(pcm, hw, kRate, 0) < 0 ||
      snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr) < 0 ||
      snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer_size) < 0 ||
      snd_pcm_hw_params(pcm, hw) < 0)
    return lags;
  std::vector<pollfd> fds(static_cast<std::size_t>(snd_pcm_poll_descriptors_count(pcm)));
  snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(fds.size()));
  std::vector<std::int16_t> buffer(kRate);
  const double start = monotonic_ms();
  if (snd_pcm_start(pcm) < 0) return lags;
  *start_spread = monotonic_ms() - start;
  std::uint64_t read = 0;
  for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(seconds) * 1000 / kFrameMs;) {
    poll(fds.data(), fds.size(), 1000);
    const double now = monotonic_ms();
    unsigned short revents = 0;
    snd_pcm_poll_descriptors_revents(pcm, fds.data(), fds.size(), &revents);
    const snd_pcm_sframes_t n = snd_pcm_readi(pcm, buffer.data(), buffer.size());
    if (n == -EAGAIN) continue;
    if (n < 0) break;
    read += static_cast<std::uint64_t>(n);
    for (; (k + 1) * kFrameSamples <= read; ++k) lags.push_back(now - (start + (k + 1) * kFrameMs));
  }
  snd_pcm_close(pcm);
  return lags;
}

void measure_latency(int seconds) {
  std::vector<double> library;
  std::thread puller([&] { library = library_lags(seconds); });
  double spread = 0;
  const std::vector<double> device = device_lags(seconds, &spread);
  puller.join();
  std::vector<double> from_return = device;
  for (double &lag : from_return) lag -= spread;
  const Percentiles lib = percentiles(library), dev = percentiles(device),
                    low = percentiles(from_return);
  std::printf("latency: ms from a frame's end to its samples, %zu and %zu frames\n", library.size(),
              device.size());
  std::printf("  library pull loop   p50 %6.2f  p99 %6.2f  max %6.2f\n", lib.p50, lib.p99, lib.max);
  std::printf("  device (upper bound) p50 %6.2f  p99 %6.2f  max %6.2f  (start took %.2f ms)\n",
              dev.p50, dev.p99, dev.max, spread);
  std::printf("  device (lower bound) p50 %6.2f  p99 %6.2f  max %6.2f\n", low.p50, low.p99,
              low.max);
  std::printf("  device (upper bound) - library: p50 %6.2f  p99 %6.2f  max %6.2f\n",
              dev.p50 - lib.p50, dev.p99 - lib.p99, dev.max - lib.max);
}

}  // namespace

int main(int argc, char **argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int streams = argc > 2 ? std::atoi(argv[2]) : 4;
  enter_namespace_or_exit();
  zelaudio::test::TempFolder dir;
  // A configuration of the run's own: the build's device, no user files.
  const std::string conf = dir / "alsa.conf";
  std::ofstream(conf) << "!@hooks []\n" << read_text(ZELAUDIO_ALSA_CONF);
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf).c_str(), 1);
  Daemon daemon({});
  measure_latency(std::min(seconds, 10));
  measure_cpu(seconds, streams, dir);
  return 0;
}
