#include "stream_worker.h"

#include <pybind11/pybind11.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <utility>

namespace zelaudio::python {
namespace {

namespace py = pybind11;
using Clock = std::chrono::steady_clock;

// How long the Python thread waits awake for an answer when the last pull
// took no longer: longer than a daemon that is ahead takes to answer, short
// beside a frame's duration.
constexpr auto kAnswerAwakeTime = std::chrono::microseconds(200);
// How long the stream's thread waits awake for the next request: longer than
// Python takes from one frame of a loop to the next.
constexpr auto kRequestAwakeTime = std::chrono::microseconds(50);
// How often a waiting Python thread runs the signal handlers: a Ctrl-C
// ends the wait within this time.
constexpr auto kSignalSlice = std::chrono::milliseconds(20);

// Waits awake until ready() holds or the time is up; whether it holds. It
// yields between looks: a loop that only looks, or pauses the processor,
// measured slower on a virtual machine's shared processors.
template <typename Ready>
bool wait_awake(Clock::duration time, Ready ready) {
  const auto start = Clock::now();
  for (;;) {
    for (int i = 0; i < 8; ++i) {
      if (ready()) return true;
      std::this_thread::yield();
    }
    if (Clock::now() - start >= time) return ready();
  }
}

ZELAudioStream *open_stream(const StreamRequest &r, GError **error) {
  switch (r.codec) {
    case ZEL_AUDIO_CODEC_RAW:
      return zel_audio_open_pcm_16_stream(r.source, r.samplerate, r.channels, error);
    case ZEL_AUDIO_CODEC_G711: return zel_audio_open_g711_stream(r.source, error);
    case ZEL_AUDIO_CODEC_G726: return zel_audio_open_g726_stream(r.bitrate, r.source, error);
    case ZEL_AUDIO_CODEC_AAC:
      return zel_audio_open_aac_stream(r.bitrate, r.samplerate, r.source, r.channels, error);
    case ZEL_AUDIO_CODEC_OPUS:
      return zel_audio_open_opus_stream(r.bitrate, r.samplerate, r.source, r.channels, error);
  }
  return nullptr;
}

StreamProperties read_properties(ZELAudioStream *stream) {
  StreamProperties p;
  p.bitrate = zel_audio_stream_get_bitrate(stream);
  p.samplerate = zel_audio_stream_get_samplerate(stream);
  p.bit_depth = zel_audio_stream_get_bit_depth(stream);
  p.period_time = zel_audio_stream_get_period_time(stream);
  zel_audio_stream_get_codec(stream, &p.codec);
  zel_audio_stream_get_channel_capability(stream, &p.channels);
  return p;
}

// Signals go to the Python threads: the stream's thread blocks those that
// can be sent to the process, so that they never land in its recv.
class AsynchronousSignalsBlocked {
 public:
  AsynchronousSignalsBlocked() {
    sigset_t blocked;
    sigfillset(&blocked);
    for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
      sigdelset(&blocked, synchronous);
    pthread_sigmask(SIG_SETMASK, &blocked, &previous_);
  }
  AsynchronousSignalsBlocked(const AsynchronousSignalsBlocked &) = delete;
  AsynchronousSignalsBlocked &operator=(const AsynchronousSignalsBlocked &) = delete;
  ~AsynchronousSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

// Frames an iteration asks for beyond those it has taken: the one it takes
// and the next.
constexpr unsigned kReadAhead = 2;

}  // namespace

std::shared_ptr<StreamWorker> StreamWorker::open(const StreamRequest &request) {
  auto worker = std::make_shared<StreamWorker>();
  {
    const AsynchronousSignalsBlocked blocked;  // the new thread inherits the mask
    std::thread(run, worker, request).detach();
  }
  StreamWorker &w = *worker;
  try {
    w.wait([&w] { return w.open_finished_; });
  } catch (...) {
    w.abandon();
    throw;
  }
  if (!w.opened_) throw_library_error(w.open_error_.get(), "Audio stream could not be setup");
  return worker;
}

FramePtr StreamWorker::pull(bool read_ahead) {
  {
    const std::lock_guard lock(mutex_);
    ask_locked(read_ahead ? kReadAhead : 1);
  }
  // Another thread may close the stream meanwhile.
  wait([this] { return !answers_.empty() || abandoned_ || close_asked_; });
  Answer answer;
  {
    const std::lock_guard lock(mutex_);
    if (answers_.empty()) throw py::value_error("the stream was closed during the read");
    answer = std::move(answers_.front());
    answers_.pop_front();
    ++taken_;
    if (read_ahead && answer.frame != nullptr) ask_locked(kReadAhead);
  }
  if (answer.frame == nullptr) throw_library_error(answer.error.get(), "Could not get audio frame");
  return std::move(answer.frame);
}

void StreamWorker::close() {
  {
    const std::lock_guard lock(mutex_);
    if (pulling_) {  // an interrupted or read-ahead pull is still out
      abandoned_ = true;
      progress_.fetch_add(1, std::memory_order_release);
      if (caller_asleep_) answered_.notify_all();
      return;
    }
    answers_.clear();
    close_asked_ = true;
    work_waiting_.store(true, std::memory_order_release);
    if (worker_asleep_) work_posted_.notify_one();
    progress_.fetch_add(1, std::memory_order_release);
    if (caller_asleep_) answered_.notify_all();
  }
  try {
    wait([this] { return close_finished_; });
  } catch (...) {
    abandon();
    throw;
  }
  if (!closed_ok_) throw_library_error(close_error_.get(), "Could not close the stream");
}

void StreamWorker::abandon() noexcept {
  const std::lock_guard lock(mutex_);
  abandoned_ = true;
  progress_.fetch_add(1, std::memory_order_release);
  if (caller_asleep_) answered_.notify_all();
  if (pulling_ || close_asked_) return;
  close_asked_ = true;
  work_waiting_.store(true, std::memory_order_release);
  if (worker_asleep_) work_posted_.notify_one();
}

// Makes sure `pulls` answers beyond those taken are asked for.
void StreamWorker::ask_locked(unsigned pulls) {
  if (asked_ - taken_ >= pulls) return;
  asked_ = taken_ + pulls;
  work_waiting_.store(true, std::memory_order_release);
  if (worker_asleep_) work_posted_.notify_one();
}

template <typename Ready>
void StreamWorker::wait(Ready ready) {
  for (;;) {
    bool finished = false;
    {
      const py::gil_scoped_release unlocked;
      finished = wait_slice(ready);
    }
    if (finished) return;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

// Whether ready() came to hold within one slice.
template <typename Ready>
bool StreamWorker::wait_slice(Ready ready) {
  unsigned seen = 0;
  {
    const std::lock_guard lock(mutex_);
    if (ready()) return true;
    seen = progress_.load(std::memory_order_relaxed);
  }
  if (quick_answers_.load(std::memory_order_relaxed) && wait_awake(kAnswerAwakeTime, [this, seen] {
        return progress_.load(std::memory_order_acquire) != seen;
      })) {
    const std::lock_guard lock(mutex_);
    if (ready()) return true;
  }
  std::unique_lock lock(mutex_);
  ++caller_asleep_;
  const bool finished = answered_.wait_for(lock, kSignalSlice, ready);
  --caller_asleep_;
  return finished;
}

StreamWorker::Work StreamWorker::next_work() {
  wait_awake(kRequestAwakeTime, [this] { return work_waiting_.load(std::memory_order_acquire); });
  std::unique_lock lock(mutex_);
  worker_asleep_ = true;
  work_posted_.wait(lock, [this] { return close_asked_ || started_ != asked_; });
  worker_asleep_ = false;
  if (close_asked_) return Work::close;
  ++started_;
  pulling_ = true;
  work_waiting_.store(started_ != asked_, std::memory_order_relaxed);
  return Work::pull;
}

// Queues a pull's answer for the Python side; false, dropping it, when the
// Python side has let go.
bool StreamWorker::hand_over(Answer answer) {
  const std::lock_guard lock(mutex_);
  pulling_ = false;
  if (abandoned_) return false;
  answers_.push_back(std::move(answer));
  progress_.fetch_add(1, std::memory_order_release);
  if (caller_asleep_) answered_.notify_all();
  return true;
}

// Whether the Python side still wants the stream.
bool StreamWorker::finish_open(bool opened, const StreamProperties &properties, ErrorPtr error) {
  const std::lock_guard lock(mutex_);
  open_finished_ = true;
  opened_ = opened;
  properties_ = properties;
  open_error_ = std::move(error);
  if (!opened) close_asked_ = true;
  progress_.fetch_add(1, std::memory_order_release);
  if (caller_asleep_) answered_.notify_all();
  return !abandoned_;
}

void StreamWorker::finish_close(bool closed, ErrorPtr error) {
  const std::lock_guard lock(mutex_);
  close_finished_ = true;
  closed_ok_ = closed;
  close_error_ = std::move(error);
  progress_.fetch_add(1, std::memory_order_release);
  if (caller_asleep_) answered_.notify_all();
}

void StreamWorker::run(std::shared_ptr<StreamWorker> self, StreamRequest request) {
  GError *error = nullptr;
  ZELAudioStream *stream = open_stream(request, &error);
  ErrorPtr open_error(error);
  const StreamProperties properties =
      stream != nullptr ? read_properties(stream) : StreamProperties{};
  const bool wanted = self->finish_open(stream != nullptr, properties, std::move(open_error));
  if (stream == nullptr) return;
  if (!wanted) {
    zel_audio_stream_close(stream, nullptr);
    return;
  }
  for (;;) {
    if (self->next_work() == Work::close) {
      error = nullptr;
      const bool closed = zel_audio_stream_close(stream, &error);
      self->finish_close(closed, ErrorPtr(error));
      return;
    }
    error = nullptr;
    const auto start = Clock::now();
    FramePtr frame(zel_audio_stream_get_frame(stream, &error));
    self->quick_answers_.store(Clock::now() - start < kAnswerAwakeTime, std::memory_order_relaxed);
    if (!self->hand_over({std::move(frame), ErrorPtr(error)})) {
      zel_audio_stream_close(stream, nullptr);
      return;
    }
  }
}

}  // namespace zelaudio::python
