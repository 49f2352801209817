// What the daemon tests share: the private namespace they run in, a daemon
// started with the options a test needs, decoding of pulled frames with
// libavcodec, and a tone detector.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <zelaudio.h>

#include "daemon_process.h"
#include "test_namespace.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelaudio::mediad::test {

inline constexpr const char *kSocketPath = ::zelaudio::tools::kDaemonSocketPath;

// The private namespace and process probes every test area shares.
using ::zelaudio::test::open_descriptors;
using ::zelaudio::test::test_namespace_failure;
using ::zelaudio::test::test_namespace_required;

// A zelaudio-mediad child at the fixed path, started at once and stopped
// with SIGTERM when the object goes.
class Daemon : public ::zelaudio::test::DaemonProcess {
 public:
  explicit Daemon(std::vector<std::string> options, std::vector<std::string> environment = {});
  bool ready() const { return ready_; }

 private:
  bool ready_ = false;
};

// A program run to its end: exit status (-1 when a signal ended it) and
// what it wrote to standard output and standard error.
struct Finished {
  int status;
  std::string output;
};
Finished run_to_end(std::vector<std::string> argv);
Finished run_daemon_to_end(const std::vector<std::string> &options);

// Lines of text, without their line feeds.
std::vector<std::string> lines_of(const std::string &text);

std::string daemon_path();
std::string runner_path();

using StreamPtr = std::unique_ptr<ZELAudioStream, void (*)(ZELAudioStream *)>;
using FramePtr = std::unique_ptr<ZELAudioFrame, decltype(&zel_audio_frame_free)>;
using ErrorPtr = std::unique_ptr<GError, decltype(&g_error_free)>;

StreamPtr adopt(ZELAudioStream *stream);
FramePtr pull(ZELAudioStream *stream, GError **error = nullptr);

// Decoded audio: mono samples at `rate`.
struct Pcm {
  std::vector<float> samples;  // full scale is 1.0
  int rate = 0;
};

// A libavcodec decoder for one stream's frames.
class FrameDecoder {
 public:
  FrameDecoder(ZELAudioCodec codec, int sample_rate, int bit_depth, bool alaw = false);
  ~FrameDecoder();
  // Decodes one frame's payload and appends its audio; false on a decoder error.
  bool decode(const ZELAudioFrame &frame, Pcm &out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Amplitude of `frequency` in `samples` (1.0 for a full-scale sine).
double tone_amplitude(const std::vector<float> &samples, std::size_t from, double frequency,
                      int rate);

// Microseconds on CLOCK_MONOTONIC, as the daemon stamps frames.
std::uint64_t now_us();

}  // namespace zelaudio::mediad::test
