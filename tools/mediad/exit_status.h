// The daemon's exit statuses, as --help and docs/mediad.md give them.
#pragma once

namespace zelaudio::mediad {

inline constexpr int kExitStopped = 0;           // stopped by SIGINT, SIGTERM or SIGHUP
inline constexpr int kExitBadConfiguration = 1;  // bad options, or an input that cannot be read
inline constexpr int kExitCannotServe = 2;  // the socket or a descriptor the server needs failed

}  // namespace zelaudio::mediad
