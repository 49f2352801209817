#include "core/error.h"

extern "C" GQuark zel_audio_error_quark(void) noexcept {
  return g_quark_from_string("ZELAudioError");
}

namespace zelaudio {

void set_null_parameter(GError **error) {
  g_set_error_literal(error, ZEL_AUDIO_ERROR, ZEL_AUDIO_ERROR_INVALID_PARAMETER, kNullParameter);
}

}  // namespace zelaudio
