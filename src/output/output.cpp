// PCM playback to the device's sinks through ALSA.
#include <zelaudio.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <new>

#include "core/error.h"
#include "core/owners.h"
#include "core/tables.h"
#include "output/output.h"

namespace zelaudio {
namespace {

constexpr unsigned kLatencyUs = 500000;
// Time a drain may take beyond the audio still buffered.
constexpr gint64 kDrainGraceUs = 250000;

// Closes a PCM that failed its configuration.
using PcmHandle = std::unique_ptr<snd_pcm_t, decltype(&snd_pcm_close)>;

// alsa-lib prints its own diagnostics to stderr; while the library makes a
// call that can print (opening, configuring, recovering, draining, dropping,
// closing), a handler local to the calling thread keeps them out of the
// application's output (the error itself reaches the caller through GError).
// Plain writes go without it: installing it costs as much as the rest of a
// play call.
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

// The frames the device frees before its descriptors say it has room.
snd_pcm_uframes_t period_of(snd_pcm_t *pcm) {
  snd_pcm_uframes_t buffer = 0;
  snd_pcm_uframes_t period = 0;
  return snd_pcm_get_params(pcm, &buffer, &period) < 0 || period == 0 ? 1 : period;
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

// The output record in GLib's memory, around the open device and its wake
// descriptor, which it owns from here on.
ZELAudioOutput *new_output(gint device, snd_pcm_t *pcm, ZELAudioChannelCapability capability,
                           gint samplerate, int wake_fd) {
  const gsize frame_bytes = pcm_frame_bytes(capability);
  auto *output = new (g_malloc(sizeof(ZELAudioOutput))) ZELAudioOutput{
      device,         pcm,     capability, samplerate, frame_bytes, pcm_frame_shift(frame_bytes),
      period_of(pcm), wake_fd, {},         0};
  return output;
}

void free_output(ZELAudioOutput *output) {
  close(output->wake_fd);
  output->~ZELAudioOutput();
  g_free(output);
}

}  // namespace

void set_playback_error(GError **error, const char *format, int alsa_error) {
  g_set_error(error, error_domain(), ZEL_AUDIO_ERROR_PLAYBACK, format, snd_strerror(alsa_error));
}

int recover_quietly(snd_pcm_t *pcm, int failure) {
  const QuietAlsa quiet;
  return snd_pcm_recover(pcm, failure, 1);
}

// Opens the device non-blocking: a play call waits for room itself, where a
// drop can wake it and a stalled device cannot hold it.
ZELAudioOutput *open_output(gint device, gint samplerate,
                            ZELAudioChannelCapability channel_capability, GError **error) {
  const QuietAlsa quiet;
  GOwned<gchar> name(device_name(device));
  snd_pcm_t *raw_pcm = nullptr;
  const int opened = snd_pcm_open(&raw_pcm, name.get(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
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
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int failure = -errno;
    g_set_error(error, error_domain(), ZEL_AUDIO_ERROR_PLAYBACK, "Playback open error: %s %d\n",
                snd_strerror(failure), failure);
    return nullptr;
  }
  return new_output(device, pcm.release(), channel_capability, samplerate, wake_fd);
}

gboolean close_output(ZELAudioOutput *output, GError **error) {
  int closed = 0;
  {
    const QuietAlsa quiet;
    drain_bounded(output->pcm, output->samplerate);
    closed = snd_pcm_close(output->pcm);
  }
  free_output(output);
  if (closed < 0) {
    set_playback_error(error, "Playback write error: %s\n", closed);
    return FALSE;
  }
  return TRUE;
}

// Frames written and not yet heard. An underrun has played everything: 0.
gboolean get_delay(ZELAudioOutput &output, glong *frames, GError **error) {
  snd_pcm_sframes_t delay = 0;
  int result = 0;
  {
    const std::lock_guard lock(output.alsa);
    result = snd_pcm_delay(output.pcm, &delay);
  }
  if (result == -EPIPE) {
    *frames = 0;
    return TRUE;
  }
  if (result < 0) {
    set_playback_error(error, "Playback write error: %s\n", result);
    return FALSE;
  }
  *frames = std::max<glong>(delay, 0);
  return TRUE;
}

// Discards what the device holds and prepares it again, so that the next
// play call starts afresh; a play call waiting for room returns at once.
gboolean drop(ZELAudioOutput &output, GError **error) {
  int result = 0;
  {
    const QuietAlsa quiet;
    const std::lock_guard lock(output.alsa);
    ++output.drops;
    (void)eventfd_write(output.wake_fd, 1);
    result = snd_pcm_drop(output.pcm);
    if (result >= 0) result = snd_pcm_prepare(output.pcm);
  }
  if (result < 0) {
    set_playback_error(error, "Playback write error: %s\n", result);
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

gboolean zel_audio_output_get_delay_pcm_16(ZELAudioOutput *output, glong *frames,
                                           GError **error) noexcept {
  if (output == nullptr || frames == nullptr) {
    g_set_error_literal(error, zelaudio::error_domain(), ZEL_AUDIO_ERROR_INVALID_PARAMETER,
                        zelaudio::kNullParameters);
    return FALSE;
  }
  return zelaudio::get_delay(*output, frames, error);
}

gboolean zel_audio_output_drop_pcm_16(ZELAudioOutput *output, GError **error) noexcept {
  if (output == nullptr) {
    zelaudio::set_null_parameter(error);
    return FALSE;
  }
  return zelaudio::drop(*output, error);
}

}  // extern "C"
