// Error reporting shared by every subsystem.
#pragma once

#include <zelaudio.h>

namespace zelaudio {

inline constexpr char kNullParameter[] = "The parameter given must not be NULL";
inline constexpr char kNullParameters[] = "The parameters given must not be NULL";

// Sets code 10 with "The parameter given must not be NULL".
void set_null_parameter(GError **error);

}  // namespace zelaudio
