// The thread that makes one stream's blocking calls (open, pull, close).
//
// The library's pull blocks in recv on the stream's socket, retries on EINTR
// and has no time-out, so a thread blocked in it cannot take a Ctrl-C. The
// Python thread therefore never makes the call itself: it asks the stream's
// own thread for frames and waits for their answers, with the GIL released,
// in short slices between which it runs Python's signal handlers. A
// KeyboardInterrupt ends the wait, never the call: the pull goes on, and the
// next read() takes its answer, so every frame still answers exactly one
// PULL, in order, and none is lost or read half. A stream closed while a
// pull is still out is left to its thread, which closes it as soon as the
// pull returns.
//
// The thread pulls the frames asked for one after the other. read() asks
// for the one it returns; an iteration asks for two more than it has taken,
// so that the thread pulls the next frame while Python handles this one.
// Answers that come at once (a daemon that is ahead of the reader) pass
// between the two threads without a system call: each side waits awake for
// a short while before it sleeps.
#pragma once

#include <zelaudio.h>

#include <atomic>
#include <condition_variable>
#include <deque>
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

  // The next frame, the answer to the oldest pull asked for (asking for one
  // when none is out). With read_ahead, the pull of the frame after it is
  // asked for too. GIL held; throws as open does.
  FramePtr pull(bool read_ahead);

  // Closes the stream. While a pull is still out, the thread closes it when
  // the pull returns, and nothing is reported. GIL held; throws LibraryError
  // when CLOSE could not be sent (the stream is released all the same).
  void close();

  // Leaves the stream to its thread, which closes it as soon as it is idle;
  // no wait, no Python.
  void abandon() noexcept;

 private:
  struct Answer {
    FramePtr frame;
    ErrorPtr error;
  };
  enum class Work { pull, close };

  static void run(std::shared_ptr<StreamWorker> self, StreamRequest request);

  // The Python thread's side; ready() is called with the lock held.
  void ask_locked(unsigned pulls);
  template <typename Ready>
  void wait(Ready ready);
  template <typename Ready>
  bool wait_slice(Ready ready);

  // The stream thread's side.
  Work next_work();
  bool hand_over(Answer answer);
  bool finish_open(bool opened, const StreamProperties &properties, ErrorPtr error);
  void finish_close(bool closed, ErrorPtr error);

  std::mutex mutex_;
  std::condition_variable work_posted_;
  std::condition_variable answered_;
  bool worker_asleep_ = false;
  unsigned caller_asleep_ = 0;             // Python threads asleep in a wait
  std::atomic<bool> work_waiting_{false};  // for the thread's wait awake
  std::atomic<unsigned> progress_{0};      // counts the thread's results, for the caller's

  unsigned asked_ = 0;        // pulls asked for
  unsigned started_ = 0;      // pulls the thread has begun
  unsigned taken_ = 0;        // answers the caller has taken
  bool pulling_ = false;      // a pull is in the library
  bool close_asked_ = false;  // the close is asked for, or there is no stream
  bool abandoned_ = false;    // the Python side has let go
  std::deque<Answer> answers_;

  bool open_finished_ = false;
  bool opened_ = false;
  StreamProperties properties_;
  ErrorPtr open_error_;
  bool close_finished_ = false;
  bool closed_ok_ = false;
  ErrorPtr close_error_;

  // Whether the last pull took no longer than the Python thread waits awake.
  std::atomic<bool> quick_answers_{true};
};

}  // namespace zelaudio::python
