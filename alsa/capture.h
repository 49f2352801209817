// One run of the capture device, from a start to the next drop: a thread of
// its own that opens a raw PCM stream of the media daemon and pulls its
// frames into a ring, and what the PCM's callbacks read from it. The PCM and
// the thread share it; a thread whose pull is stuck on a daemon that stopped
// answering is left to finish on its own and releases it last.
#pragma once

extern "C" {
#include <alsa/asoundlib.h>
}

#include <pthread.h>
#include <zelaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelaudio::alsa {

// The stream asked of the daemon.
struct StreamRequest {
  int source;    // -1: the device's default source
  int rate;      // Hz
  int channels;  // 1 or more
};

// What the application configured, in frames. Positions count frames from
// the start of the run.
struct Geometry {
  std::uint64_t stop_threshold;  // frames unread that end the run with an overrun
  std::uint64_t avail_min;       // frames that make the poll descriptor readable
};

enum class Phase {
  kOpening,  // the daemon has not answered yet
  kRunning,
  kRefused,  // the stream could not be opened
  kOverrun,  // the application let more than stop_threshold frames pile up
  kEnded,    // the daemon went away; what arrived can still be read
};

// The run as the application's thread sees it at one moment.
struct Progress {
  Phase phase;
  std::uint64_t delivered;  // frames that arrived from the daemon
};

class Capture : public std::enable_shared_from_this<Capture> {
 public:
  // `wake_fd` is an eventfd the run keeps readable exactly while the
  // application has something to react to: avail_min frames, an overrun,
  // the end of the stream.
  Capture(StreamRequest request, Geometry geometry, int wake_fd);
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  // Starts the thread; 0, or a negative errno when no thread could be made.
  int launch();
  // Waits until the daemon accepted or refused the stream, at most `limit`;
  // the phase then (kOpening when it did not answer in time).
  Phase wait_open(std::chrono::milliseconds limit);
  // Records how far the application has read (frames from the start) and
  // returns the run's state.
  Progress update(std::uint64_t consumed);
  void set_avail_min(std::uint64_t avail_min);
  // Copies `frames` frames from position `from` into the application's areas.
  void copy_out(std::uint64_t from, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                snd_pcm_uframes_t frames);
  // Why the stream could not be opened or ended; its library error code.
  std::string failure() const;
  int failure_code() const;
  // Ends the run: the thread stops pulling and no longer touches the wake
  // descriptor. Waits at most `limit` for it to close its stream; a thread
  // that is still in a pull then is left to finish on its own.
  void stop(std::chrono::milliseconds limit);

 private:
  static void *thread_main(void *self);
  void run();
  void pull(ZELAudioStream *stream);
  bool opened(bool accepted, GError *error);
  bool deliver(const ZELAudioFrame &frame);
  void end(GError *error);
  bool stopping();
  void finish();
  void make_room(std::uint64_t frames);
  void update_wake();

  const StreamRequest request_;
  const std::size_t frame_bytes_;
  pthread_t thread_{};

  mutable std::mutex lock_;
  std::condition_variable changed_;
  // All below under lock_.
  Geometry geometry_;
  int wake_fd_;  // -1 once stopped
  bool awake_ = false;
  bool stop_ = false;
  bool finished_ = false;
  Phase phase_ = Phase::kOpening;
  std::string failure_;
  int failure_code_ = 0;
  std::vector<std::int16_t> ring_;  // frames at their position modulo ring_frames_
  std::uint64_t ring_frames_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t consumed_ = 0;
};

}  // namespace zelaudio::alsa
