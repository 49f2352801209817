// What the daemon benchmarks share: the private namespace they run in, a
// daemon at the fixed path started through the tests' DaemonProcess, the
// library's stream and a plain client connection, and a memory probe.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zelaudio.h>

#include "daemon_process.h"
#include "test_namespace.h"

namespace zelaudio::mediad::bench {

// Enters the namespace or ends the process with one line.
inline void enter_namespace_or_exit() {
  zelaudio::test::enter_test_namespace();
  if (const std::string &why = zelaudio::test::test_namespace_failure(); !why.empty()) {
    std::fprintf(stderr, "no private namespace: %s\n", why.c_str());
    std::exit(1);
  }
}

// A zelaudio-mediad child that answers before the constructor returns, or
// the end of the process with one line.
class Daemon : public zelaudio::test::DaemonProcess {
 public:
  explicit Daemon(std::vector<std::string> options)
      : DaemonProcess(ZELAUDIO_MEDIAD_PATH, std::move(options)) {
    if (!start()) {
      std::fprintf(stderr, "the daemon did not start\n");
      std::exit(1);
    }
  }
};

// One fast daemon at a time, restarted when a benchmark needs another frame
// period.
class FastDaemon {
 public:
  void use(int period_ms) {
    if (period_ms_ == period_ms) return;
    daemon_.reset();
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{"--fast", "--period-ms=" + std::to_string(period_ms)});
    period_ms_ = period_ms;
  }
  void stop() {
    daemon_.reset();
    period_ms_ = 0;
  }

 private:
  std::unique_ptr<Daemon> daemon_;
  int period_ms_ = 0;
};

// The library's stream for the benchmarks' two frame sizes: 160-byte G.711
// frames (20 ms), or raw 48 kHz mono.
inline ZELAudioStream *open_library_stream(std::size_t frame_size) {
  return frame_size == 160
             ? zel_audio_open_g711_stream(1, nullptr)
             : zel_audio_open_pcm_16_stream(1, 48000, ZEL_AUDIO_CHANNEL_MONO, nullptr);
}

// A connection to the daemon's socket, or -1.
inline int connect_daemon() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, zelaudio::test::kDaemonSocketPath);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Resident set size of a process in KiB, from /proc.
inline long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace zelaudio::mediad::bench
