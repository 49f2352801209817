#include "capture.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelaudio::alsa {
namespace {

// Failed pulls in a row taken as a stream that has ended; a single one is a
// frame the daemon could not deliver, and the stream goes on.
constexpr int kFailedPullsEnd = 3;

struct StreamClose {
  void operator()(ZELAudioStream *stream) const { zel_audio_stream_close(stream, nullptr); }
};
using StreamPtr = std::unique_ptr<ZELAudioStream, StreamClose>;

struct FrameFree {
  void operator()(ZELAudioFrame *frame) const { zel_audio_frame_free(frame); }
};
using FramePtr = std::unique_ptr<ZELAudioFrame, FrameFree>;

struct ErrorFree {
  void operator()(GError *error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The message without the line feed some of the library's messages end in.
std::string message_of(const GError *error) {
  std::string text = error != nullptr ? error->message : "";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A thread left to finish on its own runs this plugin's code after the PCM
// is closed, maybe after alsa-lib has let the plugin go: the plugin stays
// loaded for the rest of the process from then on.
void keep_plugin_loaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&keep_plugin_loaded), &info) != 0 &&
        info.dli_fname != nullptr)
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

}  // namespace

Capture::Capture(StreamRequest request, Geometry geometry, int wake_fd)
    : request_(request),
      frame_bytes_(sizeof(std::int16_t) * static_cast<std::size_t>(request.channels)),
      geometry_(geometry),
      wake_fd_(wake_fd) {}

int Capture::launch() {
  // The thread takes no signal: they are the application's, for its own
  // threads to handle.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  auto *self = new std::shared_ptr<Capture>(shared_from_this());
  const int err = pthread_create(&thread_, nullptr, &Capture::thread_main, self);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (err == 0) return 0;
  delete self;
  return -err;
}

void *Capture::thread_main(void *self) {
  std::unique_ptr<std::shared_ptr<Capture>> capture(static_cast<std::shared_ptr<Capture> *>(self));
  (*capture)->run();
  return nullptr;
}

void Capture::run() {
  GError *error = nullptr;
  StreamPtr stream(zel_audio_open_pcm_16_stream(
      request_.source, request_.rate, static_cast<ZELAudioChannelCapability>(request_.channels - 1),
      &error));
  ErrorPtr owned_error(error);
  if (opened(stream != nullptr, error)) pull(stream.get());
  stream.reset();
  finish();
}

bool Capture::opened(bool accepted, GError *error) {
  std::lock_guard<std::mutex> hold(lock_);
  if (accepted) {
    phase_ = Phase::kRunning;
  } else {
    phase_ = Phase::kRefused;
    failure_ = message_of(error);
    failure_code_ = error != nullptr ? error->code : 0;
  }
  changed_.notify_all();
  return accepted && !stop_;
}

void Capture::pull(ZELAudioStream *stream) {
  int failed = 0;
  while (!stopping()) {
    GError *error = nullptr;
    FramePtr frame(zel_audio_stream_get_frame(stream, &error));
    ErrorPtr owned_error(error);
    if (frame) {
      failed = 0;
      if (!deliver(*frame)) return;
    } else if (error->code == ZEL_AUDIO_ERROR_CONNECTION ||
               error->code == ZEL_AUDIO_ERROR_FRAME_CUT_SHORT || ++failed >= kFailedPullsEnd) {
      // A frame cut short ended the connection part-way: nothing follows.
      end(error);
      return;
    }
  }
}

bool Capture::stopping() {
  std::lock_guard<std::mutex> hold(lock_);
  return stop_;
}

// Puts one frame in the ring; false when the run is over.
bool Capture::deliver(const ZELAudioFrame &frame) {
  const std::uint64_t frames = frame.size / frame_bytes_;
  std::lock_guard<std::mutex> hold(lock_);
  if (stop_) return false;
  // Like a device's overrun: more unread than the application allowed.
  if (delivered_ - consumed_ > geometry_.stop_threshold) {
    phase_ = Phase::kOverrun;
    update_wake();
    return false;
  }
  make_room(frames);
  const auto *samples = static_cast<const std::int16_t *>(frame.data);
  const std::size_t channels = static_cast<std::size_t>(request_.channels);
  for (std::uint64_t done = 0; done < frames;) {
    const std::uint64_t at = (delivered_ + done) % ring_frames_;
    const std::uint64_t run = std::min(frames - done, ring_frames_ - at);
    std::memcpy(&ring_[at * channels], samples + done * channels, run * frame_bytes_);
    done += run;
  }
  delivered_ += frames;
  update_wake();
  return true;
}

// The ring holds the unread frames, up to stop_threshold of them, and a
// frame of the daemon's beyond: a frame that arrives is never refused for
// want of space unless the application is behind.
void Capture::make_room(std::uint64_t frames) {
  const std::uint64_t needed = geometry_.stop_threshold + frames;
  if (needed <= ring_frames_) return;
  const std::size_t channels = static_cast<std::size_t>(request_.channels);
  std::vector<std::int16_t> ring(needed * channels);
  for (std::uint64_t at = consumed_; at < delivered_; ++at)
    std::memcpy(&ring[(at % needed) * channels], &ring_[(at % ring_frames_) * channels],
                frame_bytes_);
  ring_.swap(ring);
  ring_frames_ = needed;
}

void Capture::end(GError *error) {
  std::lock_guard<std::mutex> hold(lock_);
  phase_ = Phase::kEnded;
  failure_ = message_of(error);
  failure_code_ = error != nullptr ? error->code : 0;
  update_wake();
}

void Capture::finish() {
  std::lock_guard<std::mutex> hold(lock_);
  finished_ = true;
  changed_.notify_all();
}

// Makes the wake descriptor readable exactly when the application has
// something to react to; called under lock_.
void Capture::update_wake() {
  const bool wanted = phase_ == Phase::kOverrun || phase_ == Phase::kEnded ||
                      (phase_ == Phase::kRunning && delivered_ - consumed_ >= geometry_.avail_min);
  if (wanted == awake_ || wake_fd_ < 0) return;
  eventfd_t value = 1;
  if (wanted)
    eventfd_write(wake_fd_, value);
  else
    eventfd_read(wake_fd_, &value);
  awake_ = wanted;
}

Phase Capture::wait_open(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, limit, [this] { return phase_ != Phase::kOpening; });
  return phase_;
}

Progress Capture::update(std::uint64_t consumed) {
  std::lock_guard<std::mutex> hold(lock_);
  consumed_ = std::max(consumed_, consumed);
  update_wake();
  return {phase_, delivered_};
}

void Capture::set_avail_min(std::uint64_t avail_min) {
  std::lock_guard<std::mutex> hold(lock_);
  geometry_.avail_min = avail_min;
  update_wake();
}

void Capture::copy_out(std::uint64_t from, const snd_pcm_channel_area_t *areas,
                       snd_pcm_uframes_t offset, snd_pcm_uframes_t frames) {
  std::lock_guard<std::mutex> hold(lock_);
  const unsigned channels = static_cast<unsigned>(request_.channels);
  std::vector<snd_pcm_channel_area_t> ring(channels);
  for (unsigned c = 0; c < channels; ++c) ring[c] = {ring_.data(), c * 16, channels * 16};
  for (snd_pcm_uframes_t done = 0; done < frames;) {
    const std::uint64_t at = (from + done) % ring_frames_;
    const snd_pcm_uframes_t run =
        static_cast<snd_pcm_uframes_t>(std::min<std::uint64_t>(frames - done, ring_frames_ - at));
    snd_pcm_areas_copy(areas, offset + done, ring.data(), static_cast<snd_pcm_uframes_t>(at),
                       channels, run, SND_PCM_FORMAT_S16_LE);
    done += run;
  }
}

std::string Capture::failure() const {
  std::lock_guard<std::mutex> hold(lock_);
  return failure_;
}

int Capture::failure_code() const {
  std::lock_guard<std::mutex> hold(lock_);
  return failure_code_;
}

void Capture::stop(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(lock_);
  stop_ = true;
  wake_fd_ = -1;
  changed_.wait_for(hold, limit, [this] { return finished_; });
  const bool finished = finished_;
  hold.unlock();
  if (finished) {
    pthread_join(thread_, nullptr);
  } else {
    keep_plugin_loaded();
    pthread_detach(thread_);
  }
}

}  // namespace zelaudio::alsa
