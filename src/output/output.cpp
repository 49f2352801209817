// PCM playback to the device's sinks through ALSA.
#include <zelaudio.h>

// alsa-lib's error.h declares snd_lib_error_set_local outside its own
// extern "C" block.
extern "C" {
#include <alsa/asoundlib.h>
}

#include <algorithm>
#include <bit>
#include <memory>

#include "core/error.h"
#include "core/owners.h"
#include "core/tables.h"

struct _ZELAudioOutput {
  gint device;                                   // sink number, negative for "default"
  snd_pcm_t *pcm;                                // the open playback device, owned
  ZELAudioChannelCapability channel_capability;  // the device has capability + 1 channels
  gint samplerate;                               // Hz
  gsize frame_bytes;  // bytes of one interleaved PCM frame, 0 when the count makes none
  int frame_shift;    // log2 of frame_bytes when a power of two (mono, stereo), else -1
};

namespace zelaudio {
namespace {

constexpr unsigned kLatencyUs = 500000;
// Consecutive attempts without progress (recovered failures, or writes that
// took no frame) before a write gives up.
constexpr int kMaxWriteRetries = 8;
// Time a drain may take beyond the audio still buffered.
constexpr gint64 kDrainGraceUs = 250000;

// Closes a PCM that failed its configuration.
using PcmHandle = std::unique_ptr<snd_pcm_t, decltype(&snd_pcm_close)>;

// alsa-lib prints its own diagnostics to stderr; while the library makes a
// call that can print (opening, configuring, recovering, draining, closing),
// a handler local to the calling thread keeps them out of the application's
// output (the error itself reaches the caller through GError). Plain writes
// go without it: installing it costs as much as the rest of a play call.
void ignore_alsa_message(const char *, int, const char *, int, const char *, va_list) {}

class QuietAlsa {
 public:
  QuietAlsa() : previous_(snd_lib_error_set_local(ignore_alsa_message)) {}
  QuietAlsa(const QuietAlsa &) = delete;
  QuietAlsa &operator=(const QuietAlsa &) = delete;
  ~QuietAlsa() { snd_lib_error_set_local(previous_); }

 private:
  snd_local_error_handler_t previous_;
};

gchar *device_name(gint device) {
  return device < 0 ? g_strdup("default") : g_strdup_printf("plug:audiosink%d", device);
}

void set_playback_error(GError **error, const char *format, int alsa_error) {
  g_set_error(error, error_domain(), ZEL_AUDIO_ERROR_PLAYBACK, format, snd_strerror(alsa_error));
}

// Bytes of one interleaved S16 PCM frame; 0 when the count makes no sense.
gsize pcm_frame_bytes(ZELAudioChannelCapability capability) {
  const gint channels = channel_count(capability);
  return channels > 0 ? 2 * static_cast<gsize>(channels) : 0;
}

// A division costs more than the rest of a play call: mono and stereo
// frame sizes divide by a shift.
int pcm_frame_shift(gsize frame_bytes) {
  return std::has_single_bit(frame_bytes) ? std::countr_zero(frame_bytes) : -1;
}

snd_pcm_uframes_t whole_pcm_frames(const ZELAudioOutput &output, gsize bytes) {
  return output.frame_shift >= 0 ? bytes >> output.frame_shift : bytes / output.frame_bytes;
}

// Plugin devices move their state on only when asked for their pointer.
bool still_draining(snd_pcm_t *pcm) {
  snd_pcm_avail_update(pcm);
  return snd_pcm_state(pcm) == SND_PCM_STATE_DRAINING;
}

// Lets the device play what it accepted, but no longer than that audio
// lasts plus a grace period: a device that stops consuming cannot hang us.
void drain_bounded(snd_pcm_t *pcm, gint samplerate) {
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_delay(pcm, &delay) < 0 || delay < 0) delay = 0;
  const gint64 buffered_us = samplerate > 0 ? gint64{delay} * G_USEC_PER_SEC / samplerate : 0;
  const gint64 deadline = g_get_monotonic_time() + buffered_us + kDrainGraceUs;
  if (snd_pcm_nonblock(pcm, 1) < 0) return;
  if (snd_pcm_drain(pcm) != -EAGAIN) return;
  while (still_draining(pcm) && g_get_monotonic_time() < deadline) g_usleep(5000);
}

int recover_quietly(snd_pcm_t *pcm, int failure) {
  const QuietAlsa quiet;
  return snd_pcm_recover(pcm, failure, 1);
}

}  // namespace

ZELAudioOutput *open_output(gint device, gint samplerate,
                            ZELAudioChannelCapability channel_capability, GError **error) {
  const QuietAlsa quiet;
  GOwned<gchar> name(device_name(device));
  snd_pcm_t *raw_pcm = nullptr;
  const int opened = snd_pcm_open(&raw_pcm, name.get(), SND_PCM_STREAM_PLAYBACK, 0);
  if (opened < 0) {
    g_set_error(error, error_domain(), ZEL_AUDIO_ERROR_PLAYBACK, "Playback open error: %s %d\n",
                snd_strerror(opened), opened);
    return nullptr;
  }
  PcmHandle pcm(raw_pcm, snd_pcm_close);
  const gint channels = std::max(channel_count(channel_capability), 0);
  const int configured = snd_pcm_set_params(
      pcm.get(), SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
      static_cast<unsigned>(channels), static_cast<unsigned>(samplerate), 1, kLatencyUs);
  if (configured < 0) {
    set_playback_error(error, "Playback set params error: %s\n", configured);
    return nullptr;
  }
  auto *output = g_new(ZELAudioOutput, 1);
  const gsize frame_bytes = pcm_frame_bytes(channel_capability);
  *output = ZELAudioOutput{device,     pcm.release(), channel_capability,
                           samplerate, frame_bytes,   pcm_frame_shift(frame_bytes)};
  return output;
}

namespace {

// Goes on after a write that did not take the whole buffer: a short write
// goes on with the rest, and after a recovered failure, or a write that took
// nothing, the unwritten rest is written again, a bounded number of times in
// a row. `written` is the result of the write of `left` frames at `bytes`.
[[gnu::noinline]] gboolean finish_write(const ZELAudioOutput &output, const guint8 *bytes,
                                        snd_pcm_uframes_t left, snd_pcm_sframes_t written,
                                        GError **error) {
  int retries = 0;
  for (;;) {
    if (written > 0) {
      bytes += static_cast<gsize>(written) * output.frame_bytes;
      left -= static_cast<snd_pcm_uframes_t>(written);
      if (left == 0) return TRUE;
      retries = 0;
    } else {
      // A device that keeps taking nothing fails as an I/O error would.
      const int failure = written < 0 ? static_cast<int>(written) : -EIO;
      if (written < 0) {
        const int recovered = recover_quietly(output.pcm, failure);
        if (recovered < 0) {
          set_playback_error(error, "Playback write error: %s\n", recovered);
          return FALSE;
        }
      }
      if (++retries > kMaxWriteRetries) {
        set_playback_error(error, "Playback write error: %s\n", failure);
        return FALSE;
      }
    }
    written = snd_pcm_writei(output.pcm, bytes, left);
  }
}

// Writes every PCM frame of the buffer. A device takes a whole frame at
// once nearly always; that path is the play call's only own work.
gboolean play(const ZELAudioOutput &output, const ZELAudioFrame &frame, GError **error) {
  if (output.frame_bytes == 0 || frame.data == nullptr) return TRUE;
  const snd_pcm_uframes_t frames = whole_pcm_frames(output, frame.size);
  if (frames == 0) return TRUE;
  const snd_pcm_sframes_t written = snd_pcm_writei(output.pcm, frame.data, frames);
  if (written == static_cast<snd_pcm_sframes_t>(frames)) return TRUE;
  return finish_write(output, static_cast<const guint8 *>(frame.data), frames, written, error);
}

}  // namespace

gboolean close_output(ZELAudioOutput *output, GError **error) {
  int closed = 0;
  {
    const QuietAlsa quiet;
    drain_bounded(output->pcm, output->samplerate);
    closed = snd_pcm_close(output->pcm);
  }
  g_free(output);
  if (closed < 0) {
    set_playback_error(error, "Playback write error: %s\n", closed);
    return FALSE;
  }
  return TRUE;
}

}  // namespace zelaudio

extern "C" {

ZELAudioOutput *zel_audio_open_output_pcm_16(gint device, gint samplerate,
                                             ZELAudioChannelCapability channel_capability,
                                             GError **error) noexcept {
  if (!zelaudio::check_samplerate(ZEL_AUDIO_CODEC_RAW, samplerate, error)) return nullptr;
  return zelaudio::open_output(device, samplerate, channel_capability, error);
}

ZELAudioOutput *zel_audio_open_output_pcm_16_internal(gint device, gint samplerate,
                                                      ZELAudioChannelCapability channel_capability,
                                                      GError **error) noexcept {
  return zelaudio::open_output(device, samplerate, channel_capability, error);
}

gboolean zel_audio_output_play_pcm_16(ZELAudioOutput *output, ZELAudioFrame *frame,
                                      GError **error) noexcept {
  if (output == nullptr || frame == nullptr) {
    g_set_error_literal(error, zelaudio::error_domain(), ZEL_AUDIO_ERROR_INVALID_PARAMETER,
                        zelaudio::kNullParameters);
    return FALSE;
  }
  return zelaudio::play(*output, *frame, error);
}

gboolean zel_audio_output_play_pcm_16_internal(ZELAudioOutput *output, ZELAudioFrame *frame,
                                               GError **error) noexcept {
  return zelaudio::play(*output, *frame, error);
}

gboolean zel_audio_output_close_pcm_16(ZELAudioOutput *output, GError **error) noexcept {
  if (output == nullptr) {
    zelaudio::set_null_parameter(error);
    return FALSE;
  }
  return zelaudio::close_output(output, error);
}

gboolean zel_audio_output_close_pcm_16_internal(ZELAudioOutput *output, GError **error) noexcept {
  return zelaudio::close_output(output, error);
}

}  // extern "C"
