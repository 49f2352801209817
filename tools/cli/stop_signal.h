// Ctrl-C and SIGTERM as a request to stop: the running loop finishes its
// current step and ends cleanly. A second signal ends the program at once.
#pragma once

namespace zelaudio::cli {

class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal &) = delete;
  StopSignal &operator=(const StopSignal &) = delete;
  ~StopSignal();

  bool requested() const;
};

}  // namespace zelaudio::cli
