/*
 * Looks sample rates up in the fixed tables, for bit-rate windows and for validation.
 */
#include "core/tables.h"

#include "core/error.h"

#include <algorithm>

namespace zelaudio {

std::optional<std::span<const gint>> bitrate_window(gint sample_rate) {
  for (const auto &window : kWindows) {
    // 16000 has the window [1, 7): six rates, 12000 to 64000.
    if (window.sample_rate == sample_rate)
      return std::span<const gint>(kBitRates).subspan(window.first, window.end - window.first);
  }
  return std::nullopt;
}

gboolean check_samplerate(ZELAudioCodec codec, gint samplerate, GError **error) {
  if (std::ranges::find(kSampleRates, samplerate) != kSampleRates.end()) return TRUE;
  // The codec only names the error, but must be known, as it indexes kCodecs.
  g_set_error(error, zelaudio::error_domain(), ZEL_AUDIO_ERROR_SAMPLERATE_NOT_SUPPORTED,
              "Wrong samplerate: %d for codec: %s\n", samplerate, codec_wire_name(codec));
  return FALSE;
}

}  // namespace zelaudio
