// Cost of playing through the library against calling alsa-lib directly:
// both open the same sink ("plug:audiosink0", ALSA's file plugin over the
// null device, writing to /dev/null), configure it the same way, play the
// same 10 s of 48 kHz mono S16LE in 64 ms frames and close it. After the run
// the ratio of the two mean times is printed.
#include <benchmark/benchmark.h>
#include <zelaudio.h>

extern "C" {
#include <alsa/asoundlib.h>
}

#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr gint kRate = 48000;
constexpr gint kSeconds = 10;
constexpr gsize kFrameBytes = kRate / 1000 * 64 * 2;  // 64 ms of mono S16
constexpr unsigned kLatencyUs = 500000;               // what the library asks for

const std::vector<std::uint8_t> &pcm() {
  static const std::vector<std::uint8_t> samples = [] {
    std::vector<std::uint8_t> bytes(static_cast<gsize>(kRate) * kSeconds * 2);
    for (gsize i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 7);
    return bytes;
  }();
  return samples;
}

void BM_Library(benchmark::State &state) {
  const auto &bytes = pcm();
  for (auto _ : state) {
    GError *error = nullptr;
    ZELAudioOutput *output = zel_audio_open_output_pcm_16(0, kRate, ZEL_AUDIO_CHANNEL_MONO, &error);
    if (output == nullptr) {
      state.SkipWithError(error->message);
      g_error_free(error);
      return;
    }
    for (gsize offset = 0; offset < bytes.size(); offset += kFrameBytes) {
      ZELAudioFrame frame{std::min(kFrameBytes, bytes.size() - offset), 0,
                          const_cast<std::uint8_t *>(bytes.data()) + offset, nullptr};
      if (!zel_audio_output_play_pcm_16(output, &frame, nullptr)) {
        state.SkipWithError("play failed");
        break;
      }
    }
    zel_audio_output_close_pcm_16(output, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_DirectAlsa(benchmark::State &state) {
  const auto &bytes = pcm();
  for (auto _ : state) {
    snd_pcm_t *pcm_handle = nullptr;
    if (snd_pcm_open(&pcm_handle, "plug:audiosink0", SND_PCM_STREAM_PLAYBACK, 0) < 0 ||
        snd_pcm_set_params(pcm_handle, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                           kRate, 1, kLatencyUs) < 0) {
      state.SkipWithError("could not open plug:audiosink0");
      if (pcm_handle != nullptr) snd_pcm_close(pcm_handle);
      return;
    }
    for (gsize offset = 0; offset < bytes.size(); offset += kFrameBytes) {
      const gsize size = std::min(kFrameBytes, bytes.size() - offset);
      if (snd_pcm_writei(pcm_handle, bytes.data() + offset, size / 2) < 0) {
        state.SkipWithError("write failed");
        break;
      }
    }
    snd_pcm_close(pcm_handle);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_Library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectAlsa)->Unit(benchmark::kMillisecond);

// Prints as the console does and keeps each benchmark's time per iteration;
// with repetitions the mean of the repetitions counts.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      const std::string &name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration) single_[name] = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean")
        mean_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio() const {
    const auto &times = mean_.empty() ? single_ : mean_;
    const auto library = times.find("BM_Library");
    const auto direct = times.find("BM_DirectAlsa");
    if (library == times.end() || direct == times.end() || direct->second <= 0) return;
    GetOutputStream() << "library / direct alsa-lib: " << library->second / direct->second
                      << std::endl;
  }

 private:
  std::map<std::string, double> single_;
  std::map<std::string, double> mean_;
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

}  // namespace

int main(int argc, char **argv) {
  const SinkConfig config;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
