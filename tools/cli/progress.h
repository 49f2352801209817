// One line of progress on a terminal, redrawn in place at most a few times a
// second; nothing at all when standard error is not a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zelaudio::cli {

class Progress {
 public:
  Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  // Ends the line so that what follows starts on a fresh one.
  ~Progress();

  // Redraws with `text` unless the last redraw was very recent; `force`
  // redraws anyway (for the final state).
  void show(const std::string &text, bool force = false);
  // Ends the line, if one was shown, so that what follows starts afresh.
  void end();

 private:
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// "mm:ss.t", or "h:mm:ss.t" from one hour on.
std::string format_time(double seconds);

// "12.3 kbit/s" for a number of bits over a number of seconds.
std::string format_bitrate(std::uint64_t bytes, double seconds);

}  // namespace zelaudio::cli
