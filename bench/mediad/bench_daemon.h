// A stand-in daemon for the benchmarks: started at the fixed path inside a
// private namespace that the benchmark process enters first.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "private_namespace.h"

namespace zelaudio::mediad::bench {

inline constexpr const char *kSocketPath = ::zelaudio::tools::kDaemonSocketPath;

// Enters the namespace or ends the process with one line.
inline void enter_namespace_or_exit() {
  if (const std::string why = zelaudio::tools::enter_private_namespace(); !why.empty()) {
    std::fprintf(stderr, "no private namespace: %s\n", why.c_str());
    std::exit(1);
  }
}

inline int connect_daemon() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kSocketPath);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class Daemon {
 public:
  explicit Daemon(std::vector<std::string> options) {
    options.insert(options.begin(), ZELAUDIO_MEDIAD_PATH);
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char *> argv;
      for (auto &o : options) argv.push_back(o.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 5000; ++i) {
      if (const int fd = connect_daemon(); fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::fprintf(stderr, "the daemon did not start\n");
    std::exit(1);
  }
  ~Daemon() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Resident set size of a process in KiB, from /proc.
inline long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace zelaudio::mediad::bench
