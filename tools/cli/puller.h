// Pulls a capture stream's frames on a thread of its own. A pull blocks for
// as long as the daemon takes, so the main thread, which writes the file and
// answers signals and the stall limit, never waits on the daemon.
#pragma once

#include <zelaudio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library.h"

namespace zelaudio::cli {

class Puller {
 public:
  // Starts pulling from `stream`, which the puller uses alone until
  // stop() says it has ended.
  explicit Puller(ZELAudioStream *stream);
  Puller(const Puller &) = delete;
  Puller &operator=(const Puller &) = delete;
  // Stops the thread as stop() does.
  ~Puller();

  // Readable while frames or the end of the stream wait to be taken.
  int fd() const;

  // Why the stream failed for good: the library's error.
  struct Loss {
    gint code;
    std::string message;  // on one line
  };
  struct Batch {
    std::vector<FrameHandle> frames;
    // Set once the stream failed for good.
    std::optional<Loss> lost;
  };
  // What has arrived since the last call; does not wait.
  Batch take();

  // Asks the thread to end after its current pull and waits up to `grace`.
  // True when it ended (the stream is free again); false when a pull still
  // blocks, and the stream must then be left alone.
  bool stop(std::chrono::milliseconds grace);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  bool running_ = false;
};

}  // namespace zelaudio::cli
