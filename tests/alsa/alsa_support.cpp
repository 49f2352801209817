/*
 * Supports the ALSA tests with a private configuration, captured alsa-lib messages, PCM setup and
 * a check of the recorded tone. The fixture writes a configuration file into its temporary folder
 * and points ALSA_CONFIG_PATH at it; the path is kept at file scope so that run_tool, a free
 * function, can hand the same setting to child programs. run_tool therefore depends on use_config
 * having run. Message capture likewise goes through one process-wide buffer and handler, so only
 * one AlsaMessages should live at a time.
 */
#include "alsa_support.h"

#include <glib.h>

#include <cmath>
#include <cstdarg>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "test_namespace.h"

namespace zelaudio::test {
namespace {

// alsa.conf defines "plug", "hw" and the rest; it has to come first.
constexpr char kSystemAlsaConf[] = "/usr/share/alsa/alsa.conf";

std::mutex messages_lock;
std::string messages;

void collect_message(const char *file, int line, const char *function, int err, const char *fmt,
                     ...) {
  (void)file, (void)line, (void)function, (void)err;
  va_list args;
  va_start(args, fmt);
  // Formats before taking the lock, into a string allocated to the needed length, so long messages
  // are not truncated.
  gchar *text = g_strdup_vprintf(fmt, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(messages_lock);
  messages += std::string(text) + "\n";
  g_free(text);
}

// A file that cannot be opened reads as an empty string, without an error.
std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The configuration every test and every program it runs uses.
std::string config_path;

}  // namespace

// Divides whole periods by the samples they span: at 16000 Hz, crossings at 16, 32 and 48 give 2 *
// 16000 / 32 = 1000 Hz. Partial periods at either end don't affect the frequency.
ToneMeasure measure_tone(const std::vector<std::int16_t> &samples, int rate) {
  std::size_t crossings = 0, first = 0, last = 0;
  double energy = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    energy += double(samples[i]) * samples[i];
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  // One crossing spans no period and would divide by zero; empty input also leaves here.
  if (crossings < 2) return {0, 0};
  // The loop starts at sample 1, so the energy covers size() - 1 samples.
  return {double(crossings - 1) * rate / double(last - first),
          std::sqrt(energy / double(samples.size() - 1))};
}

void expect_tone(const std::vector<std::int16_t> &samples, int rate) {
  ASSERT_GT(samples.size(), static_cast<std::size_t>(rate / 10)) << "less than 0.1 s of audio";
  const ToneMeasure tone = measure_tone(samples, rate);
  EXPECT_NEAR(tone.hz, kToneHz, 2.0) << "at " << rate << " Hz";
  // Compares in decibels; silence gives minus infinity and fails.
  EXPECT_NEAR(20 * std::log10(tone.rms / kToneRms), 0.0, 0.5) << "rms " << tone.rms;
}

// Each step runs only if those before it succeeded, so the first error is what returns.
int configure(snd_pcm_t *pcm, const PcmSetup &setup) {
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, setup.access);
  if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
  if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw, setup.channels);
  if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw, setup.rate, 0);
  snd_pcm_uframes_t period = setup.period, buffer = setup.buffer;
  if (err >= 0) err = snd_pcm_hw_params_set_period_size(pcm, hw, period, 0);
  if (err >= 0) err = snd_pcm_hw_params_set_buffer_size(pcm, hw, buffer);
  if (err >= 0) err = snd_pcm_hw_params(pcm, hw);
  if (err < 0) return err;
  snd_pcm_sw_params_t *sw;
  snd_pcm_sw_params_alloca(&sw);
  // Read after the hardware parameters are installed, since the software defaults depend on them.
  err = snd_pcm_sw_params_current(pcm, sw);
  if (err >= 0 && setup.avail_min > 0)
    err = snd_pcm_sw_params_set_avail_min(pcm, sw, setup.avail_min);
  if (err >= 0) err = snd_pcm_sw_params(pcm, sw);
  return err;
}

AlsaMessages::AlsaMessages() {
  std::lock_guard<std::mutex> hold(messages_lock);
  messages.clear();
  snd_lib_error_set_handler(&collect_message);
}

AlsaMessages::~AlsaMessages() {
  snd_lib_error_set_handler(nullptr);
}

std::string AlsaMessages::text() const {
  std::lock_guard<std::mutex> hold(messages_lock);
  return messages;
}

void AlsaTest::SetUp() {
  require_test_namespace();
  // A skip or fatal failure inside the call above returns only from that function, so it is
  // checked here.
  if (IsSkipped() || HasFailure()) return;
  use_config("");
}

void AlsaTest::TearDown() {
  daemon_.reset();
  g_unsetenv("ALSA_CONFIG_PATH");
  // Drops the cached configuration so the next test cannot inherit it.
  snd_config_update_free_global();
}

void AlsaTest::use_config(const std::string &extra) {
  config_path = dir_ / "alsa.conf";
  // Rewrites the whole file, dropping any earlier `extra`; the temporary stream closes at the end
  // of this statement, before ALSA reads the file.
  std::ofstream(config_path) << "!@hooks []\n" << read_text(ZELAUDIO_ALSA_CONF) << extra;
  g_setenv("ALSA_CONFIG_PATH", (std::string(kSystemAlsaConf) + ":" + config_path).c_str(), TRUE);
  snd_config_update_free_global();  // alsa-lib caches the configuration it read
}

void AlsaTest::start_daemon(std::vector<std::string> options) {
  daemon_ = std::make_unique<DaemonProcess>(ZELAUDIO_MEDIAD_PATH, std::move(options));
  ASSERT_TRUE(daemon_->start());
}

PcmPtr AlsaTest::open_capture(const std::string &name, int mode) {
  snd_pcm_t *pcm = nullptr;
  const int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, mode);
  EXPECT_EQ(err, 0) << name << ": " << snd_strerror(err);
  // A failed open yields a null handle, which callers must check before use.
  return PcmPtr(err == 0 ? pcm : nullptr);
}

ToolResult run_tool(const std::vector<std::string> &argv) {
  EnvironmentSettings settings{
      {"ALSA_CONFIG_PATH", std::string(kSystemAlsaConf) + ":" + config_path}};
#ifdef ALSA_TOOL_PRELOAD
  // The plugin is built with the sanitizers, the programs are not: the
  // runtime has to be loaded first. The programs' own allocations at exit
  // are not this project's, so the leak check is the in-process tests' job.
  settings.insert(settings.end(),
                  {{"LD_PRELOAD", ALSA_TOOL_PRELOAD}, {"ASAN_OPTIONS", "detect_leaks=0"}});
#endif
  return run_program(argv, settings);
}

}  // namespace zelaudio::test
