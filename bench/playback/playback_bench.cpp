// What a play call adds to alsa-lib's own write: the library's play call
// against snd_pcm_writei called directly, on the same kind of sink
// ("plug:audiosink0", ALSA's file plugin over the null device, writing to
// /dev/null, so the sink consumes at once), each opened and configured the
// same way outside the measured loop, playing 4 KiB frames of 48 kHz mono
// S16LE. The two run in alternating rounds; the result is the median over
// the rounds of direct time / library time (1.0: the library adds nothing).
//   taskset -c 2 build/bench/playback/playback_bench [--rounds=N]
#include <benchmark/benchmark.h>
#include <zelaudio.h>

extern "C" {
#include <alsa/asoundlib.h>
}

#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr gint kRate = 48000;
constexpr gsize kFrameBytes = 4096;
constexpr unsigned kLatencyUs = 500000;  // what the library asks for
constexpr int kDefaultRounds = 21;
constexpr double kRoundSeconds = 0.3;

std::vector<std::uint8_t> &pcm() {
  static std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kFrameBytes);
    for (gsize i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13 + i / 7);
    return b;
  }();
  return bytes;
}

void BM_Library(benchmark::State &state) {
  GError *error = nullptr;
  ZELAudioOutput *output = zel_audio_open_output_pcm_16(0, kRate, ZEL_AUDIO_CHANNEL_MONO, &error);
  if (output == nullptr) {
    state.SkipWithError(error->message);
    g_error_free(error);
    return;
  }
  ZELAudioFrame frame{kFrameBytes, 0, pcm().data(), nullptr};
  for (auto _ : state) {
    if (!zel_audio_output_play_pcm_16(output, &frame, nullptr)) {
      state.SkipWithError("play failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
  zel_audio_output_close_pcm_16(output, nullptr);
}

void BM_DirectAlsa(benchmark::State &state) {
  snd_pcm_t *pcm_handle = nullptr;
  if (snd_pcm_open(&pcm_handle, "plug:audiosink0", SND_PCM_STREAM_PLAYBACK, 0) < 0 ||
      snd_pcm_set_params(pcm_handle, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                         kRate, 1, kLatencyUs) < 0) {
    state.SkipWithError("could not open plug:audiosink0");
    if (pcm_handle != nullptr) snd_pcm_close(pcm_handle);
    return;
  }
  const std::uint8_t *data = pcm().data();
  for (auto _ : state) {
    if (snd_pcm_writei(pcm_handle, data, kFrameBytes / 2) < 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
  snd_pcm_close(pcm_handle);
}

// Prints as the console does and keeps each round's time per call; after the
// run, the median over the rounds of direct / library.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.function_name;
      const std::string round = name.substr(name.find('/') + 1);
      (name.rfind("library", 0) == 0 ? library_ : direct_)[round] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio() const {
    std::vector<double> ratios;
    for (const auto &[round, library] : library_) {
      const auto direct = direct_.find(round);
      if (direct != direct_.end() && library > 0) ratios.push_back(direct->second / library);
    }
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    GetOutputStream() << "direct alsa-lib / library, median of " << ratios.size()
                      << " alternating rounds: " << ratios[ratios.size() / 2] << " (range "
                      << ratios.front() << " to " << ratios.back() << ")" << std::endl;
  }

 private:
  std::map<std::string, double> library_;
  std::map<std::string, double> direct_;
};

// The sink exists only in this run's ALSA configuration, set before the
// first ALSA call of the process; the system file comes first for "plug".
class SinkConfig {
 public:
  SinkConfig() {
    gchar *dir = g_dir_make_tmp("zelaudio-bench-XXXXXX", nullptr);
    dir_ = dir != nullptr ? dir : "";
    g_free(dir);
    conf_ = dir_ + "/bench.conf";
    std::ofstream(conf_) << "!@hooks []\n"
                            "pcm.audiosink0 { type file slave.pcm \"null\" file \"/dev/null\" "
                            "format \"raw\" }\n";
    g_setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf_).c_str(), TRUE);
  }
  SinkConfig(const SinkConfig &) = delete;
  SinkConfig &operator=(const SinkConfig &) = delete;
  ~SinkConfig() {
    g_remove(conf_.c_str());
    g_rmdir(dir_.c_str());
  }

 private:
  std::string dir_;
  std::string conf_;
};

// --rounds=N, taken out of the arguments before the benchmark library's own.
int take_rounds(int &argc, char **argv) {
  int rounds = kDefaultRounds;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0)
      rounds = std::max(1, std::atoi(argv[i] + 9));
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  return rounds;
}

}  // namespace

int main(int argc, char **argv) {
  const SinkConfig config;
  const int rounds = take_rounds(argc, argv);
  for (int round = 0; round < rounds; ++round) {
    const std::string suffix = "/" + std::to_string(round);
    benchmark::RegisterBenchmark(("library" + suffix).c_str(), BM_Library)
        ->MinTime(kRoundSeconds)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("direct" + suffix).c_str(), BM_DirectAlsa)
        ->MinTime(kRoundSeconds)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
