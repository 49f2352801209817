// What the tests of the capture device share: an ALSA configuration of the
// test's own that names the build's plugin, the stand-in daemon, PCM
// handles, the daemon's tone measured, and programs run as a user would.
#pragma once

extern "C" {
#include <alsa/asoundlib.h>
}

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "run_program.h"
#include "temp_folder.h"

namespace zelaudio::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The daemon's default tone: 1 kHz at -6 dBFS.
inline constexpr double kToneHz = 1000.0;
inline constexpr double kToneRms = 32767.0 * 0.501187 / 1.41421356;

struct PcmClose {
  void operator()(snd_pcm_t *pcm) const { snd_pcm_close(pcm); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmClose>;

struct ToneMeasure {
  double hz;
  double rms;
};
// Frequency (from rising zero crossings) and level of mono samples at rate.
ToneMeasure measure_tone(const std::vector<std::int16_t> &samples, int rate);
// Fails the test unless the samples hold the daemon's tone at its level.
void expect_tone(const std::vector<std::int16_t> &samples, int rate);

// How a test sets the device up.
struct PcmSetup {
  snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED;
  unsigned rate = 16000;
  unsigned channels = 1;
  snd_pcm_uframes_t period = 256;
  snd_pcm_uframes_t buffer = 1024;
  snd_pcm_uframes_t avail_min = 0;  // 0: a period
};

// Sets hardware and software parameters; ALSA's result.
int configure(snd_pcm_t *pcm, const PcmSetup &setup);

// Messages alsa-lib reported (SNDERR) while one of these lived.
class AlsaMessages {
 public:
  AlsaMessages();
  ~AlsaMessages();
  std::string text() const;
};

// A test with an ALSA configuration of its own: ALSA's alsa.conf, then the
// build's zelaudio configuration and `extra`, without the hooks that load
// the machine's and the user's files.
class AlsaTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void use_config(const std::string &extra);
  // A stand-in daemon with these options, up and answering.
  void start_daemon(std::vector<std::string> options);
  // Opens `name` for capture; fails the test when ALSA refuses.
  PcmPtr open_capture(const std::string &name = "zelaudio", int mode = 0);

  TempFolder dir_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// Runs a program with the test's ALSA configuration in the environment
// (and the sanitizer runtimes the plugin needs, in a sanitizer build).
ToolResult run_tool(const std::vector<std::string> &argv);

}  // namespace zelaudio::test
