// The playback output record and the calls between its files.
#pragma once

#include <zelaudio.h>

// alsa-lib's error.h declares snd_lib_error_set_local outside its own
// extern "C" block.
extern "C" {
#include <alsa/asoundlib.h>
}

#include <mutex>

struct _ZELAudioOutput {
  gint device;                                   // sink number, negative for "default"
  snd_pcm_t *pcm;                                // the open playback device, owned
  ZELAudioChannelCapability channel_capability;  // the device has capability + 1 channels
  gint samplerate;                               // Hz
  gsize frame_bytes;         // bytes of one interleaved PCM frame, 0 when the count makes none
  int frame_shift;           // log2 of frame_bytes when a power of two (mono, stereo), else -1
  snd_pcm_uframes_t period;  // frames the device frees before it says it has room
  int wake_fd;               // eventfd, owned: a drop wakes a play call that waits on it
  // Held for every ALSA call once the output is open, so that a drop or a
  // delay from another thread never meets a write half done; a play call
  // lets go of it while it waits for room.
  std::mutex alsa;
  guint drops;  // drops so far, under `alsa`: a play call that sees it move returns
};

namespace zelaudio {

// Writes every PCM frame of the frame, waiting for room at most as long as
// the frame lasts plus a grace period each time the device takes nothing.
gboolean play(ZELAudioOutput &output, const ZELAudioFrame &frame, GError **error);

// Code 8 with format, formatted with the text of the ALSA error.
void set_playback_error(GError **error, const char *format, int alsa_error);

// Runs an ALSA call that can print without letting alsa-lib's own
// diagnostics reach the application's output.
int recover_quietly(snd_pcm_t *pcm, int failure);

}  // namespace zelaudio
