// What the daemon tests share: the private namespace they run in, a daemon
// started with the options a test needs, raw and well-behaved clients,
// decoding of pulled frames with libavcodec, and a tone detector.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <zelaudio.h>

#include "daemon_process.h"
#include "test_namespace.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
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
// Runs `argv`, as user and group `uid` when that is given (see real_root()).
Finished run_to_end(std::vector<std::string> argv, uid_t uid = static_cast<uid_t>(-1));
Finished run_daemon_to_end(const std::vector<std::string> &options);

// Lines of text, without their line feeds.
std::vector<std::string> lines_of(const std::string &text);
// The lines of a file; none when it cannot be read.
std::vector<std::string> lines_of_file(const std::string &path);
// How many of `lines` contain `text`.
int lines_with(const std::vector<std::string> &lines, const std::string &text);

// True when this test runs as the machine's own root, which can start a
// child as another user (not as root of a user namespace).
bool real_root();

// A raw client socket at the fixed path, for what the library would never
// send.
class RawClient {
 public:
  RawClient();
  ~RawClient();
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  bool connected() const { return connected_; }
  bool send_text(const std::string &text);
  // Everything the daemon sends until it closes, or until `timeout_ms`
  // passes; `closed` tells which (a reset counts as closed, and sets
  // `reset`).
  std::string read_until_closed(int timeout_ms, bool &closed);
  std::string read_until_closed(int timeout_ms, bool &closed, bool &reset);
  // Exactly `count` bytes, or fewer when the daemon closed or `timeout_ms` passed.
  std::string read_bytes(std::size_t count, int timeout_ms);
  // Whether the daemon has closed its end already (looks without waiting).
  bool closed_by_daemon();
  int queued() const;

 private:
  int fd_;
  bool connected_ = false;
};

// The 16-byte acknowledgement of a refusal with `word`, as the daemon sends it.
std::string refusal_ack(const std::string &code_and_word);

// A well-behaved application: opens a G.711 stream of a daemon started with
// --period-ms=`period_ms` and pulls it in a thread of its own, one frame
// after the other, as it would play them. Made once the first frame came
// (or the stream failed).
class SteadyClient {
 public:
  explicit SteadyClient(int period_ms);
  ~SteadyClient();
  SteadyClient(const SteadyClient &) = delete;
  SteadyClient &operator=(const SteadyClient &) = delete;

  // Stops pulling; empty when the stream opened and every frame came, in
  // order, at most `periods_late` frame periods after its audio had ended,
  // otherwise what went wrong.
  std::string finish(int periods_late = 4);

 private:
  void run();
  const int period_ms_;
  std::atomic<bool> stop_{false};
  std::atomic<int> frames_{0};
  std::atomic<bool> failed_{false};  // problem_ is set
  std::string problem_;
  std::uint64_t latest_us_ = 0;  // the latest arrival after its frame was due
  std::thread thread_;
};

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

// Amplitude of `frequency` in `samples` from `from` on (1.0 for a
// full-scale sine).
double tone_amplitude(const std::vector<float> &samples, std::size_t from, double frequency,
                      int rate);

// Microseconds on CLOCK_MONOTONIC, as the daemon stamps frames.
std::uint64_t now_us();

}  // namespace zelaudio::mediad::test
