// Running COMMAND in the runner's child, with the statuses a shell gives.
#pragma once

namespace zelaudio::mediad::runner {

inline constexpr int kExitCannotRun = 126;
inline constexpr int kExitNotFound = 127;

// Executes argv as execvp does (searching PATH when argv[0] has no slash).
// When that fails, prints one line and exits 126 when an executable was
// found and could not run, 127 when none was found: a PATH folder that
// cannot be searched hides nothing, so it is no reason for 126.
[[noreturn]] void exec_command(char **argv);

}  // namespace zelaudio::mediad::runner
