// SIGINT, SIGTERM, SIGHUP and SIGQUIT as a request to stop: the running
// command finishes its output and ends cleanly. The signals are blocked and
// read from a descriptor, so that no call is interrupted halfway, threads
// started later never see them, and a second signal cannot cut the
// finishing short. They stay blocked for the rest of the process, which
// ends soon after.
#pragma once

#include <chrono>

namespace zelaudio::cli {

// Blocks the stop signals in the calling thread alone: for a helper thread
// started before a StopSignal exists, which must never take one of them.
void block_stop_signals_in_this_thread();

class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal &) = delete;
  StopSignal &operator=(const StopSignal &) = delete;
  ~StopSignal();

  // Whether a stop signal has arrived; does not wait.
  bool requested();
  // When requested() first saw one.
  std::chrono::steady_clock::time_point requested_at() const { return requested_at_; }
  // Readable when a signal is waiting, for poll().
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool requested_ = false;
  std::chrono::steady_clock::time_point requested_at_{};
};

}  // namespace zelaudio::cli
