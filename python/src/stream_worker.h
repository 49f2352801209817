// The thread that makes one stream's blocking calls (open, pull, close).
//
// The library's pull blocks in recv on the stream's socket, retries on EINTR
// and has no time-out, so a thread blocked in it cannot take a Ctrl-C. The
// Python thread therefore never makes the call itself: it hands each call to
// the stream's own thread and waits, with the GIL released, in short slices
// between which it runs Python's signal handlers. A KeyboardInterrupt ends
// the wait, never the call: the pull stays out, and the next read() takes its
// answer, so every frame still answers exactly one PULL and none is lost or
// read half. A stream closed while a pull is still out is left to its
// thread, which closes it as soon as the pull returns.
//
// Frames that come at once (a daemon that is ahead of the reader) pass
// between the two threads without a system call: the Python thread waits
// awake for a short while when the last pull took no longer, and the
// stream's thread waits awake for the next request for a short while.
#pragma once

#include <zelaudio.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "library.h"

namespace zelaudio::python {

// The arguments of one of the library's open calls.
struct StreamRequest {
  ZELAudioCodec codec;
  gint bitrate;
  gint samplerate;
  gint source;
  ZELAudioChannelCapability channels;
};

// What the stream's getters report, read once after the open.
struct StreamProperties {
  gint bitrate = 0;
  gint samplerate = 0;
  gint bit_depth = 0;
  gint period_time = 0;
  ZELAudioCodec codec = ZEL_AUDIO_CODEC_RAW;
  ZELAudioChannelCapability channels = ZEL_AUDIO_CHANNEL_MONO;
};

class StreamWorker {
 public:
  StreamWorker() = default;
  StreamWorker(const StreamWorker &) = delete;
  StreamWorker &operator=(const StreamWorker &) = delete;

  // Starts the thread, which opens the stream, and waits for the open. The
  // GIL is held on entry. Throws LibraryError when the open failed, and
  // pybind11::error_already_set when a signal handler raised during the wait
  // (the thread then closes whatever it opens).
  static std::shared_ptr<StreamWorker> open(const StreamRequest &request);

  const StreamProperties &properties() const { return properties_; }

  // The next frame: the answer to a pull still out (from an interrupted
  // call, or asked for ahead), or to a new one. With ask_for_next, the pull
  // of the frame after it goes out at once. GIL held; throws as open does.
  FramePtr pull(bool ask_for_next);

  // Closes the stream. While a pull is still out, the thread closes it when
  // the pull returns, and nothing is reported. GIL held; throws LibraryError
  // when CLOSE could not be sent (the stream is released all the same).
  void close();

  // Leaves the stream to its thread, which closes it as soon as it is idle;
  // no wait, no Python.
  void abandon() noexcept;

 private:
  enum class Job { pull, close };

  static void run(std::shared_ptr<StreamWorker> self, StreamRequest request);

  // The Python thread's side.
  void post_locked(Job job);
  void wait();
  bool wait_slice();

  // The stream thread's side.
  Job next_job();
  template <typename Store>
  bool finish(Store store);

  std::mutex mutex_;
  std::condition_variable job_posted_;
  std::condition_variable job_finished_;
  std::atomic<bool> busy_{true};  // a job (the open, first) is posted and not finished
  Job job_ = Job::pull;
  bool worker_asleep_ = false;
  bool caller_asleep_ = false;
  bool abandoned_ = false;       // the Python side has let go
  bool closing_ = false;         // the close is posted, or there is no stream
  bool answer_waiting_ = false;  // a pull's frame or error is not taken yet

  // Results, written by the thread before busy_ goes false.
  bool opened_ = false;
  StreamProperties properties_;
  FramePtr frame_;
  ErrorPtr error_;
  bool closed_ok_ = false;

  // Whether the last pull took no longer than the Python thread waits awake.
  std::atomic<bool> quick_answers_{true};
};

}  // namespace zelaudio::python
