#include "puller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "failure.h"

namespace zelaudio::cli {
namespace {

// Frames pulled ahead of the writer; a few, so that a limit is overshot
// by little on a daemon that answers at once.
constexpr std::size_t kQueuedFrames = 4;

// Consecutive failed pulls after which the stream counts as lost; the
// library leaves a stream usable after a single failed pull.
constexpr int kMaxFailedPulls = 3;

}  // namespace

// Kept alive by the thread too, which may outlast the Puller when a pull
// never returns.
struct Puller::Shared {
  ZELAudioStream *stream;
  int event_fd;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<FrameHandle> frames;
  std::optional<Loss> lost;
  bool stop = false;
  bool ended = false;

  ~Shared() { close(event_fd); }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(event_fd, &one, sizeof one);
  }

  void run() {
    int failed_pulls = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || frames.size() < kQueuedFrames; });
        if (stop) break;
      }
      GError *error = nullptr;
      FrameHandle frame(zel_audio_stream_get_frame(stream, &error));
      std::unique_lock lock(mutex);
      if (frame) {
        failed_pulls = 0;
        frames.push_back(std::move(frame));
      } else {
        Loss loss{error != nullptr ? error->code : ZEL_AUDIO_ERROR_GENERIC,
                  one_line(error != nullptr ? error->message : "")};
        g_clear_error(&error);
        // A frame cut short ended the connection part-way: nothing follows.
        const bool cut = loss.code == ZEL_AUDIO_ERROR_FRAME_CUT_SHORT;
        if ((cut || ++failed_pulls >= kMaxFailedPulls) && !stop) {
          lost = std::move(loss);
          break;
        }
      }
      lock.unlock();
      wake();
    }
    const std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
    wake();
  }
};

Puller::Puller(ZELAudioStream *stream) : shared_(std::make_shared<Shared>()) {
  shared_->stream = stream;
  shared_->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (shared_->event_fd < 0)
    throw Failure(std::string("cannot set up the puller: ") + std::strerror(errno));
  std::thread([shared = shared_] { shared->run(); }).detach();
  running_ = true;
}

Puller::~Puller() {
  if (running_) stop(std::chrono::milliseconds(0));
}

int Puller::fd() const {
  return shared_->event_fd;
}

Puller::Batch Puller::take() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(shared_->event_fd, &count, sizeof count);
  Batch batch;
  const std::lock_guard lock(shared_->mutex);
  while (!shared_->frames.empty()) {
    batch.frames.push_back(std::move(shared_->frames.front()));
    shared_->frames.pop_front();
  }
  if (shared_->ended) batch.lost = shared_->lost;
  shared_->changed.notify_all();
  return batch;
}

bool Puller::stop(std::chrono::milliseconds grace) {
  running_ = false;
  std::unique_lock lock(shared_->mutex);
  shared_->stop = true;
  shared_->changed.notify_all();
  return shared_->changed.wait_for(lock, grace, [&] { return shared_->ended; });
}

}  // namespace zelaudio::cli
