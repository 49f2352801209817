// Capability queries, answered from the fixed tables.
#include <zelaudio.h>

#include <algorithm>
#include <span>

#include "core/error.h"
#include "core/tables.h"

namespace zelaudio {
namespace {

// Stores a g_malloc'd copy of values in *out and returns its length.
gint store_copy(gint **out, std::span<const gint> values) {
  // g_new ends the program when memory runs out, so the count returned here stands for a filled
  // array. The caller owns the copy, since the tables themselves are constant.
  auto *array = g_new(gint, values.size());
  std::ranges::copy(values, array);
  *out = array;
  return static_cast<gint>(values.size());
}

// Returns true when the codec was refused; the error is then set and the caller must stop before
// it indexes kCodecs.
bool reject_codec(ZELAudioCodec codec, GError **error) {
  if (codec_is_known(codec)) return false;
  g_set_error_literal(error, error_domain(), ZEL_AUDIO_ERROR_CODEC_NOT_SUPPORTED,
                      "Specified codec is not supported");
  return true;
}

// The device's one source, number 1; 0 when no memory was had.
gint list_sources(gint **sources) {
  // Unlike g_new, g_try_malloc returns NULL on failure, which leaves *sources untouched and
  // reports a count of 0.
  auto *array = static_cast<gint *>(g_try_malloc(sizeof(gint)));
  if (array == nullptr) return 0;
  array[0] = 1;
  *sources = array;
  return 1;
}

gint list_codecs(ZELAudioCodec **codecs) {
  auto *array = g_new0(ZELAudioCodec, kCodecs.size());
  // A codec's identifier is its index in kCodecs, so the list is 0 to 4 in table order.
  for (guint i = 0; i < kCodecs.size(); ++i) array[i] = static_cast<ZELAudioCodec>(i);
  *codecs = array;
  return static_cast<gint>(kCodecs.size());
}

gint list_samplerates(gint **samplerates, ZELAudioCodec codec, GError **error) {
  if (reject_codec(codec, error)) return -1;
  return store_copy(samplerates, kCodecs[codec].sample_rates);
}

// A codec's fixed bit rates, or those of the sample rate's window.
gint list_bitrates(gint **bitrates, ZELAudioCodec codec, gint samplerate, GError **error) {
  if (reject_codec(codec, error)) return -1;
  const auto fixed = kCodecs[codec].bit_rates;
  // Raw, G.711 and G.726 end here with the sample rate unchecked: raw at 44100 still gives 768000.
  // An empty list sends AAC and Opus on to the window.
  if (!fixed.empty()) return store_copy(bitrates, fixed);
  // AAC at 48000 has the window [4, 8), so four rates are copied, 32000 to 128000; 44100 has none
  // and fails with -1.
  const auto window = bitrate_window(samplerate);
  if (!window) {
    g_set_error(error, error_domain(), ZEL_AUDIO_ERROR_SAMPLERATE_NOT_SUPPORTED,
                "The samplerate: %d is not supported for the specified codec", samplerate);
    return -1;
  }
  return store_copy(bitrates, *window);
}

}  // namespace
}  // namespace zelaudio

extern "C" {

gint zel_audio_get_sources(gint **sources) noexcept {
  // There is no GError here, so a null pointer gives 0, the same answer as a failed allocation.
  return sources != nullptr ? zelaudio::list_sources(sources) : 0;
}

gboolean zel_audio_get_channel_capability(gint /*source*/,
                                          ZELAudioChannelCapability *capability) noexcept {
  if (capability == nullptr) return FALSE;
  *capability = ZEL_AUDIO_CHANNEL_MONO;  // every source is mono
  return TRUE;
}

gint zel_audio_get_codecs(ZELAudioCodec **codecs) noexcept {
  return codecs != nullptr ? zelaudio::list_codecs(codecs) : 0;
}

gint zel_audio_get_samplerates(gint **samplerates, ZELAudioCodec codec, GError **error) noexcept {
  // Checked before the codec, so a null array with an unknown codec reports the null parameter.
  if (samplerates == nullptr) {
    zelaudio::set_null_parameter(error);
    return -1;
  }
  return zelaudio::list_samplerates(samplerates, codec, error);
}

gint zel_audio_get_bitrates(gint **bitrates, ZELAudioCodec codec, gint samplerate,
                            GError **error) noexcept {
  if (bitrates == nullptr) {
    zelaudio::set_null_parameter(error);
    return -1;
  }
  return zelaudio::list_bitrates(bitrates, codec, samplerate, error);
}

}  // extern "C"
