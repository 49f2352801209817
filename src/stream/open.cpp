/*
 * Forms a stream record, resolves its defaults and connects it; the exported calls differ only in
 * the codec and in the arguments they fix. Resolving comes before connecting because the parameter
 * string sent to the daemon is built from the resolved record. No value is rejected up front: only
 * after a failed connect are the resolved values tested, to pick one error. On success the record
 * passes to the caller, who ends it with the close call.
 */
#include "stream/open.h"

#include <algorithm>

#include "core/error.h"
#include "core/owners.h"
#include "core/tables.h"
#include "stream/connection.h"
#include "stream/record.h"
#include "stream/resolve.h"

namespace zelaudio {
namespace {

// Capture streams are always served as "audio".
constexpr char kCaptureService[] = "audio";

// The codec value is used as an index, so the order of kCodecs must follow the values of
// ZELAudioCodec.
bool bitrate_fits_codec(const _ZELAudioStream &s) {
  return std::ranges::find(kCodecs[s.codec].bit_rates, s.bitrate) !=
         kCodecs[s.codec].bit_rates.end();
}

// A sample rate that has no window fits no bitrate, so for AAC and Opus it is reported as a bad
// combination before the sample rate is checked by itself.
bool bitrate_fits_window(const _ZELAudioStream &s) {
  const auto window = bitrate_window(s.samplerate);
  return window && std::ranges::find(*window, s.bitrate) != window->end();
}

}  // namespace

// The checks run from bitrate to sample rate, source and channels, and the first one that fails
// ends the search, because a GError may be set only once.
void diagnose_refusal(const _ZELAudioStream &s, GError **error) {
  const char *codec = codec_wire_name(s.codec);
  switch (s.codec) {
    case ZEL_AUDIO_CODEC_RAW: break;
    case ZEL_AUDIO_CODEC_G711:
    case ZEL_AUDIO_CODEC_G726:
      if (!bitrate_fits_codec(s)) {
        g_set_error(error, zelaudio::error_domain(), ZEL_AUDIO_ERROR_BITRATE_NOT_SUPPORTED,
                    "Bitrate: %d is not compatible with the codec: %s\n", s.bitrate, codec);
        return;
      }
      break;
    case ZEL_AUDIO_CODEC_AAC:
    case ZEL_AUDIO_CODEC_OPUS:
      if (!bitrate_fits_window(s)) {
        g_set_error(error, zelaudio::error_domain(), ZEL_AUDIO_ERROR_BITRATE_SAMPLERATE_COMBINATION,
                    "Bitrate: %d is not compatible with the codec: %s and samplerate: %d "
                    "combination\n",
                    s.bitrate, codec, s.samplerate);
        return;
      }
      break;
  }
  if (!check_samplerate(s.codec, s.samplerate, error)) return;
  // Resolving has already turned source -1 into 1, so the default source passes here.
  if (s.source != 1) {
    g_set_error(error, zelaudio::error_domain(), ZEL_AUDIO_ERROR_SOURCE_NOT_FOUND,
                "The audio source: %d does not exist\n", s.source);
    return;
  }
  if (s.channel_capability != ZEL_AUDIO_CHANNEL_MONO) {
    g_set_error(error, zelaudio::error_domain(), ZEL_AUDIO_ERROR_CHANNELS_NOT_SUPPORTED,
                "The audio source: %d does only support %d channels\n", s.source, 1);
    return;
  }
  // Every value passed, so the cause lies outside them, such as a daemon that could not be
  // reached: connect_stream gives the same FALSE for that as for a refusal.
  g_set_error_literal(error, zelaudio::error_domain(), ZEL_AUDIO_ERROR_GENERIC,
                      "Audio stream could not be setup");
}

ZELAudioStream *open_stream(ZELAudioCodec codec, gint bitrate, gint samplerate, gint source,
                            ZELAudioChannelCapability channel_capability, GError **error) {
  // g_new ends the program when memory runs out, so the result needs no null check.
  GOwned<_ZELAudioStream> stream(g_new(_ZELAudioStream, 1));
  *stream = form_stream(codec, bitrate, samplerate, source, channel_capability);
  GOwned<gchar> parameters(resolve_stream(*stream));
  // release() keeps the owner from freeing the record that the caller now holds.
  if (connect_stream(*stream, kCaptureService, parameters.get())) return stream.release();
  // Nothing is diagnosed when the caller passed no error, and an error that is already set is
  // kept.
  if (error != nullptr && *error == nullptr) diagnose_refusal(*stream, error);
  return nullptr;
}

}  // namespace zelaudio

extern "C" {

ZELAudioStream *zel_audio_open_pcm_16_stream(gint source, gint samplerate,
                                             ZELAudioChannelCapability channel_capability,
                                             GError **error) noexcept {
  // The -1 is only a filler: resolve_raw computes the bitrate from the sample rate.
  return zelaudio::open_stream(ZEL_AUDIO_CODEC_RAW, -1, samplerate, source, channel_capability,
                               error);
}

ZELAudioStream *zel_audio_open_g711_stream(gint source, GError **error) noexcept {
  return zelaudio::open_stream(ZEL_AUDIO_CODEC_G711, -1, -1, source, ZEL_AUDIO_CHANNEL_MONO, error);
}

ZELAudioStream *zel_audio_open_g726_stream(gint bitrate, gint source, GError **error) noexcept {
  // A bitrate of 0 or less becomes 32000, and the sample rate becomes 8000 in either case.
  return zelaudio::open_stream(ZEL_AUDIO_CODEC_G726, bitrate, -1, source, ZEL_AUDIO_CHANNEL_MONO,
                               error);
}

ZELAudioStream *zel_audio_open_aac_stream(gint bitrate, gint samplerate, gint source,
                                          ZELAudioChannelCapability channel_capability,
                                          GError **error) noexcept {
  // A rate of 0 or less asks for the default, so 0 for both opens at 48000 Hz and 128000 bit/s.
  return zelaudio::open_stream(ZEL_AUDIO_CODEC_AAC, bitrate, samplerate, source, channel_capability,
                               error);
}

ZELAudioStream *zel_audio_open_opus_stream(gint bitrate, gint samplerate, gint source,
                                           ZELAudioChannelCapability channel_capability,
                                           GError **error) noexcept {
  return zelaudio::open_stream(ZEL_AUDIO_CODEC_OPUS, bitrate, samplerate, source,
                               channel_capability, error);
}

}  // extern "C"
