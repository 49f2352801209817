// Capability queries, answered from the fixed tables.
#include <zelaudio.h>

#include <algorithm>
#include <span>

#include "core/error.h"
#include "core/tables.h"

namespace {

using zelaudio::codec_is_known;

// Stores a g_malloc'd copy of values in *out and returns its length.
gint store_copy(gint **out, std::span<const gint> values) {
  auto *array = g_new(gint, values.size());
  std::ranges::copy(values, array);
  *out = array;
  return static_cast<gint>(values.size());
}

bool reject_codec(ZELAudioCodec codec, GError **error) {
  if (codec_is_known(codec)) return false;
  g_set_error_literal(error, zelaudio::error_domain(), ZEL_AUDIO_ERROR_CODEC_NOT_SUPPORTED,
                      "Specified codec is not supported");
  return true;
}

}  // namespace

extern "C" {

gint zel_audio_get_sources(gint **sources) noexcept {
  if (sources == nullptr) return 0;
  auto *array = static_cast<gint *>(g_try_malloc(sizeof(gint)));
  if (array == nullptr) return 0;
  array[0] = 1;
  *sources = array;
  return 1;
}

gboolean zel_audio_get_channel_capability(gint /*source*/,
                                          ZELAudioChannelCapability *capability) noexcept {
  if (capability == nullptr) return FALSE;
  *capability = ZEL_AUDIO_CHANNEL_MONO;
  return TRUE;
}

gint zel_audio_get_codecs(ZELAudioCodec **codecs) noexcept {
  if (codecs == nullptr) return 0;
  auto *array = g_new0(ZELAudioCodec, zelaudio::kCodecs.size());
  for (guint i = 0; i < zelaudio::kCodecs.size(); ++i) array[i] = static_cast<ZELAudioCodec>(i);
  *codecs = array;
  return static_cast<gint>(zelaudio::kCodecs.size());
}

gint zel_audio_get_samplerates(gint **samplerates, ZELAudioCodec codec, GError **error) noexcept {
  if (samplerates == nullptr) {
    zelaudio::set_null_parameter(error);
    return -1;
  }
  if (reject_codec(codec, error)) return -1;
  return store_copy(samplerates, zelaudio::kCodecs[codec].sample_rates);
}

gint zel_audio_get_bitrates(gint **bitrates, ZELAudioCodec codec, gint samplerate,
                            GError **error) noexcept {
  if (bitrates == nullptr) {
    zelaudio::set_null_parameter(error);
    return -1;
  }
  if (reject_codec(codec, error)) return -1;
  const auto fixed = zelaudio::kCodecs[codec].bit_rates;
  if (!fixed.empty()) return store_copy(bitrates, fixed);
  const auto window = zelaudio::bitrate_window(samplerate);
  if (!window) {
    g_set_error(error, zelaudio::error_domain(), ZEL_AUDIO_ERROR_SAMPLERATE_NOT_SUPPORTED,
                "The samplerate: %d is not supported for the specified codec", samplerate);
    return -1;
  }
  return store_copy(bitrates, *window);
}

}  // extern "C"
