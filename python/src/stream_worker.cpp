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

}  // namespace

std::shared_ptr<StreamWorker> StreamWorker::open(const StreamRequest &request) {
  auto worker = std::make_shared<StreamWorker>();
  {
    const AsynchronousSignalsBlocked blocked;  // the new thread inherits the mask
    std::thread(run, worker, request).detach();
  }
  try {
    worker->wait();
  } catch (...) {
    worker->abandon();
    throw;
  }
  if (!worker->opened_)
    throw_library_error(worker->error_.get(), "Audio stream could not be setup");
  return worker;
}

FramePtr StreamWorker::pull(bool ask_for_next) {
  {
    const std::lock_guard lock(mutex_);
    if (!busy_.load(std::memory_order_relaxed) && !answer_waiting_) post_locked(Job::pull);
  }
  wait();
  const std::lock_guard lock(mutex_);
  answer_waiting_ = false;
  FramePtr frame = std::move(frame_);
  const ErrorPtr error = std::move(error_);
  if (ask_for_next && frame != nullptr) post_locked(Job::pull);
  if (frame == nullptr) throw_library_error(error.get(), "Could not get audio frame");
  return frame;
}

void StreamWorker::close() {
  {
    const std::lock_guard lock(mutex_);
    if (busy_.load(std::memory_order_relaxed)) {  // an interrupted pull is still out
      abandoned_ = true;
      return;
    }
    answer_waiting_ = false;
    frame_.reset();
    error_.reset();
    post_locked(Job::close);
  }
  try {
    wait();
  } catch (...) {
    abandon();
    throw;
  }
  if (!closed_ok_) throw_library_error(error_.get(), "Could not close the stream");
}

void StreamWorker::abandon() noexcept {
  const std::lock_guard lock(mutex_);
  abandoned_ = true;
  if (!busy_.load(std::memory_order_relaxed) && !closing_) post_locked(Job::close);
}

void StreamWorker::post_locked(Job job) {
  job_ = job;
  if (job == Job::close) closing_ = true;
  busy_.store(true, std::memory_order_release);
  if (worker_asleep_) job_posted_.notify_one();
}

void StreamWorker::wait() {
  for (;;) {
    bool finished = false;
    {
      const py::gil_scoped_release unlocked;
      finished = wait_slice();
    }
    if (finished) return;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

// Whether the job finished within one slice.
bool StreamWorker::wait_slice() {
  if (quick_answers_.load(std::memory_order_relaxed) &&
      wait_awake(kAnswerAwakeTime, [this] { return !busy_.load(std::memory_order_acquire); }))
    return true;
  std::unique_lock lock(mutex_);
  caller_asleep_ = true;
  const bool finished = job_finished_.wait_for(
      lock, kSignalSlice, [this] { return !busy_.load(std::memory_order_acquire); });
  caller_asleep_ = false;
  return finished;
}

StreamWorker::Job StreamWorker::next_job() {
  wait_awake(kRequestAwakeTime, [this] { return busy_.load(std::memory_order_acquire); });
  std::unique_lock lock(mutex_);
  worker_asleep_ = true;
  job_posted_.wait(lock, [this] { return busy_.load(std::memory_order_relaxed); });
  worker_asleep_ = false;
  return job_;
}

// Stores a job's results and hands them over; false, storing nothing, when
// the Python side has let go (a thread still waiting then finds no result).
template <typename Store>
bool StreamWorker::finish(Store store) {
  const std::lock_guard lock(mutex_);
  const bool taken = !abandoned_;
  if (taken) store();
  busy_.store(false, std::memory_order_release);
  if (caller_asleep_) job_finished_.notify_one();
  return taken;
}

void StreamWorker::run(std::shared_ptr<StreamWorker> self, StreamRequest request) {
  GError *error = nullptr;
  ZELAudioStream *stream = open_stream(request, &error);
  ErrorPtr open_error(error);
  const bool handed_over = self->finish([&] {
    self->opened_ = stream != nullptr;
    self->closing_ = stream == nullptr;
    if (stream != nullptr) self->properties_ = read_properties(stream);
    self->error_ = std::move(open_error);
  });
  if (stream == nullptr) return;
  if (!handed_over) {
    zel_audio_stream_close(stream, nullptr);
    return;
  }
  for (;;) {
    if (self->next_job() == Job::close) {
      error = nullptr;
      const bool closed = zel_audio_stream_close(stream, &error);
      ErrorPtr close_error(error);
      self->finish([&] {
        self->closed_ok_ = closed;
        self->error_ = std::move(close_error);
      });
      return;
    }
    error = nullptr;
    const auto start = Clock::now();
    FramePtr frame(zel_audio_stream_get_frame(stream, &error));
    self->quick_answers_.store(Clock::now() - start < kAnswerAwakeTime, std::memory_order_relaxed);
    ErrorPtr pull_error(error);
    const bool taken = self->finish([&] {
      self->frame_ = std::move(frame);
      self->error_ = std::move(pull_error);
      self->answer_waiting_ = true;
    });
    if (!taken) {
      zel_audio_stream_close(stream, nullptr);
      return;
    }
  }
}

}  // namespace zelaudio::python
