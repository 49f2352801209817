// The runner's own exit statuses, as --help and zelaudio-mediad-run(1) give
// them; the command's, or 128+N for signal N, otherwise.
#pragma once

namespace zelaudio::mediad::runner {

inline constexpr int kExitRunner = 125;     // the namespace or the daemon could not be set up
inline constexpr int kExitCannotRun = 126;  // COMMAND was found and could not run
inline constexpr int kExitNotFound = 127;   // COMMAND was not found

}  // namespace zelaudio::mediad::runner
