// Writing PCM to an output: paced by the device, bounded when it stops
// taking audio, and ended at once by a drop from another thread.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "output/output.h"

namespace zelaudio {
namespace {

// Consecutive attempts without progress (recovered failures, or writes that
// took no frame) before a write gives up.
constexpr int kMaxWriteRetries = 8;
// How long a device may take nothing beyond the time the frame lasts.
constexpr gint64 kStallGraceUs = G_USEC_PER_SEC;
// How often a suspended device that is not ready yet is asked to resume.
constexpr int kResumeAgainMs = 50;

using Lock = std::unique_lock<std::mutex>;

enum class Waited { kReady, kDropped, kTimedOut, kFailed };

snd_pcm_uframes_t whole_pcm_frames(const ZELAudioOutput &output, gsize bytes) {
  return output.frame_shift >= 0 ? bytes >> output.frame_shift : bytes / output.frame_bytes;
}

gint64 duration_us(const ZELAudioOutput &output, snd_pcm_uframes_t frames) {
  return output.samplerate > 0 ? static_cast<gint64>(frames) * G_USEC_PER_SEC / output.samplerate
                               : 0;
}

// Milliseconds until the deadline, rounded up so that a wait never ends
// before it.
int ms_until(gint64 deadline, gint64 now) {
  return static_cast<int>(std::min<gint64>((deadline - now + 999) / 1000, G_MAXINT));
}

// Time until the device has a period free, when its descriptors cannot say.
int ms_until_room(const ZELAudioOutput &output) {
  const snd_pcm_sframes_t avail = snd_pcm_avail_update(output.pcm);
  const snd_pcm_uframes_t free = avail > 0 ? static_cast<snd_pcm_uframes_t>(avail) : 0;
  const snd_pcm_uframes_t missing = output.period > free ? output.period - free : 1;
  return std::max(1, ms_until(duration_us(output, missing), 0));
}

void drain_wake(int wake_fd) {
  eventfd_t count = 0;
  (void)eventfd_read(wake_fd, &count);
}

// The device's descriptors and the wake descriptor last.
std::vector<pollfd> wait_descriptors(const ZELAudioOutput &output, bool use_device) {
  std::vector<pollfd> fds;
  const int count = use_device ? snd_pcm_poll_descriptors_count(output.pcm) : 0;
  if (count > 0) {
    fds.resize(static_cast<gsize>(count));
    fds.resize(static_cast<gsize>(std::max(
        snd_pcm_poll_descriptors(output.pcm, fds.data(), static_cast<unsigned>(count)), 0)));
  }
  fds.push_back(pollfd{output.wake_fd, POLLIN, 0});
  return fds;
}

// Waits, without the lock, until the device may be ready (after at most
// `most_ms`), a drop comes or the deadline passes.
Waited wait(const ZELAudioOutput &output, Lock &lock, guint drops, gint64 deadline, bool use_device,
            int most_ms) {
  const gint64 now = g_get_monotonic_time();
  if (now >= deadline) return Waited::kTimedOut;
  std::vector<pollfd> fds = wait_descriptors(output, use_device);
  const int timeout = std::min(ms_until(deadline, now), most_ms);
  lock.unlock();
  const int ready = poll(fds.data(), fds.size(), timeout);
  lock.lock();
  if (ready > 0 && fds.back().revents != 0) drain_wake(output.wake_fd);
  return output.drops != drops ? Waited::kDropped : Waited::kReady;
}

// Waits until the device may have room. A device whose descriptors said it
// had room when it had none (use_device false) is given the time a period
// takes instead.
Waited wait_for_room(const ZELAudioOutput &output, Lock &lock, guint drops, gint64 deadline,
                     bool use_device) {
  return wait(output, lock, drops, deadline, use_device,
              use_device ? G_MAXINT : ms_until_room(output));
}

// Brings a suspended device back: resumed where it stopped when it can,
// prepared afresh (losing what it held) when it cannot resume. While it is
// not ready it is asked again now and then, waiting as for room, so that a
// drop or the deadline ends the wait (alsa-lib's own recovery waits for ever).
// A failed prepare leaves its error in `failure`.
Waited wake_suspended(const ZELAudioOutput &output, Lock &lock, guint drops, gint64 deadline,
                      int &failure) {
  for (;;) {
    const int resumed = snd_pcm_resume(output.pcm);
    if (resumed == 0 && snd_pcm_state(output.pcm) != SND_PCM_STATE_SUSPENDED) return Waited::kReady;
    if (resumed < 0 && resumed != -EAGAIN) {
      failure = snd_pcm_prepare(output.pcm);
      return failure < 0 ? Waited::kFailed : Waited::kReady;
    }
    const Waited waited = wait(output, lock, drops, deadline, false, kResumeAgainMs);
    if (waited != Waited::kReady) return waited;
  }
}

// Recovers from a failed write: a suspended device is woken, anything else
// is left to alsa-lib. A recovery that failed leaves its error in `failure`.
Waited recover(const ZELAudioOutput &output, Lock &lock, guint drops, gint64 deadline,
               int &failure) {
  if (failure == -ESTRPIPE) return wake_suspended(output, lock, drops, deadline, failure);
  const int recovered = recover_quietly(output.pcm, failure);
  if (recovered >= 0) return Waited::kReady;
  failure = recovered;
  return Waited::kFailed;
}

// The play call's result when a wait ended without the device ready: a drop
// ends it successfully, the deadline and a failed recovery with an error.
gboolean end_of_wait(Waited waited, int failure, GError **error) {
  if (waited == Waited::kDropped) return TRUE;
  set_playback_error(error, "Playback write error: %s\n",
                     waited == Waited::kTimedOut ? -ETIMEDOUT : failure);
  return FALSE;
}

// Goes on after a write that did not take the whole buffer: a short write
// goes on with the rest; a device without room is waited for; after a
// recovered failure (a suspended device woken, say), or a write that took
// nothing, the unwritten rest is written again, a bounded number of times in
// a row. `written` is the result of the write of `left` frames at `bytes`.
[[gnu::noinline]] gboolean finish_write(const ZELAudioOutput &output, Lock &lock, guint drops,
                                        const guint8 *bytes, snd_pcm_uframes_t left,
                                        snd_pcm_sframes_t written, GError **error) {
  const gint64 allowance = duration_us(output, left) + kStallGraceUs;
  gint64 deadline = g_get_monotonic_time() + allowance;
  int retries = 0;
  bool use_device = true;  // the device's descriptors tell when it has room
  bool waited = false;     // the last write followed a wait that saw room
  for (;;) {
    if (written > 0) {
      bytes += static_cast<gsize>(written) * output.frame_bytes;
      left -= static_cast<snd_pcm_uframes_t>(written);
      if (left == 0) return TRUE;
      retries = 0;
      deadline = g_get_monotonic_time() + allowance;
    } else if (written == -EAGAIN) {
      if (waited) use_device = false;
      const Waited result = wait_for_room(output, lock, drops, deadline, use_device);
      if (result != Waited::kReady) return end_of_wait(result, 0, error);
      waited = true;
      written = snd_pcm_writei(output.pcm, bytes, left);
      continue;
    } else {
      // A device that keeps taking nothing fails as an I/O error would.
      const int failure = written < 0 ? static_cast<int>(written) : -EIO;
      int cause = failure;
      const Waited result =
          written < 0 ? recover(output, lock, drops, deadline, cause) : Waited::kReady;
      if (result != Waited::kReady) return end_of_wait(result, cause, error);
      if (++retries > kMaxWriteRetries) {
        set_playback_error(error, "Playback write error: %s\n", failure);
        return FALSE;
      }
    }
    waited = false;
    written = snd_pcm_writei(output.pcm, bytes, left);
  }
}

}  // namespace

// A device takes a whole frame at once nearly always; that path is the play
// call's only own work.
gboolean play(ZELAudioOutput &output, const ZELAudioFrame &frame, GError **error) {
  if (output.frame_bytes == 0 || frame.data == nullptr) return TRUE;
  const snd_pcm_uframes_t frames = whole_pcm_frames(output, frame.size);
  if (frames == 0) return TRUE;
  Lock lock(output.alsa);
  const snd_pcm_sframes_t written = snd_pcm_writei(output.pcm, frame.data, frames);
  if (written == static_cast<snd_pcm_sframes_t>(frames)) return TRUE;
  return finish_write(output, lock, output.drops, static_cast<const guint8 *>(frame.data), frames,
                      written, error);
}

}  // namespace zelaudio
