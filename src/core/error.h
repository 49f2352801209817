// Error reporting shared by every subsystem.
#pragma once

#include <zelaudio.h>

namespace zelaudio {

inline constexpr char kNullParameter[] = "The parameter given must not be NULL";
inline constexpr char kNullParameters[] = "The parameters given must not be NULL";

// The quark of "ZELAudioError". The library's own errors use this, never
// the exported zel_audio_error_quark, which an application's namesake could
// take over.
GQuark error_domain();

// Sets code 10 with "The parameter given must not be NULL".
void set_null_parameter(GError **error);

}  // namespace zelaudio
