// What the reliability tests share: a stand-in daemon that can be killed
// and started again, and the process's own descriptor and heap counts.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <zelaudio.h>

#include "daemon_process.h"
#include "heap_probe.h"
#include "test_namespace.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelaudio::reliability {

// The private namespace and process probes every test area shares.
using ::zelaudio::test::open_descriptors;

// zelaudio-mediad as a child process on the fixed socket path; started,
// killed and started again by the test.
class Daemon : public ::zelaudio::test::DaemonProcess {
 public:
  explicit Daemon(std::vector<std::string> options);
};

using ::zelaudio::test::heap_in_use;

// Polls `done` every millisecond until it holds or `limit` has passed.
bool wait_until(const std::function<bool()> &done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

using StreamPtr = std::unique_ptr<ZELAudioStream, void (*)(ZELAudioStream *)>;
using FramePtr = std::unique_ptr<ZELAudioFrame, decltype(&zel_audio_frame_free)>;

// Opens a mono stream of `codec` with the codec's defaults; NULL with the
// error set when the daemon did not accept it.
ZELAudioStream *open_default_stream(ZELAudioCodec codec, GError **error);

}  // namespace zelaudio::reliability
