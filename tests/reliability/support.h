// What the reliability tests share: the private namespace they run in, a
// stand-in daemon that can be killed and started again, and the process's
// own descriptor and heap counts.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <zelaudio.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelaudio::reliability {

// Empty when main() moved the process into its private namespace;
// otherwise why that failed.
const std::string &namespace_failure();
bool namespace_required();

// Skips the test without a private namespace, or fails it when
// ZELAUDIO_REQUIRE_NAMESPACE=1 (as CTest sets it).
#define ZELAUDIO_NEED_NAMESPACE()                                                              \
  do {                                                                                         \
    if (const std::string &why = ::zelaudio::reliability::namespace_failure(); !why.empty()) { \
      if (::zelaudio::reliability::namespace_required())                                       \
        FAIL() << "no private namespace: " << why;                                             \
      GTEST_SKIP() << "no private namespace: " << why;                                         \
    }                                                                                          \
  } while (0)

// zelaudio-mediad as a child process on the fixed socket path.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> options) : options_(std::move(options)) {}
  ~Daemon() { stop(); }
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  // Starts the daemon and waits until its socket accepts connections; false
  // when it exited or did not answer within 10 s.
  bool start();
  // Ends the daemon with SIGKILL, as a crash would, and reaps it.
  void kill_hard();
  // Ends the daemon with SIGTERM and reaps it; true when it exited with 0.
  bool stop();
  bool running() const { return pid_ > 0; }

 private:
  bool end(int signal_number, int *status);
  std::vector<std::string> options_;
  pid_t pid_ = -1;
};

// Whether a connection to the fixed socket path is accepted right now.
bool socket_answers();

// Descriptors open in this process.
int open_descriptors();

// Bytes of heap in use. Exact under the sanitizers; with glibc only while
// its per-thread cache is off (CTest sets GLIBC_TUNABLES for these tests)
// and once the threads that allocated have ended.
std::size_t heap_in_use();

// Polls `done` every millisecond until it holds or `limit` has passed.
bool wait_until(const std::function<bool()> &done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

using StreamPtr = std::unique_ptr<ZELAudioStream, void (*)(ZELAudioStream *)>;
using FramePtr = std::unique_ptr<ZELAudioFrame, decltype(&zel_audio_frame_free)>;

// Opens a mono stream of `codec` with the codec's defaults; NULL with the
// error set when the daemon did not accept it.
ZELAudioStream *open_default_stream(ZELAudioCodec codec, GError **error);

}  // namespace zelaudio::reliability
