/*
 * Derives the library's GLib error domain from a fixed string, for internal callers and the
 * exported quark function alike.
 */
#include "core/error.h"

namespace zelaudio {

GQuark error_domain() {
  return g_quark_from_string("ZELAudioError");
}

void set_null_parameter(GError **error) {
  g_set_error_literal(error, error_domain(), ZEL_AUDIO_ERROR_INVALID_PARAMETER, kNullParameter);
}

}  // namespace zelaudio

extern "C" GQuark zel_audio_error_quark(void) noexcept {
  return zelaudio::error_domain();
}
