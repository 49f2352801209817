// Running COMMAND in the runner's child, with the statuses a shell gives.
#pragma once

#include "exit_status.h"

namespace zelaudio::mediad::runner {

// Executes argv as execvp does (searching PATH when argv[0] has no slash).
// When that fails, prints one line and exits kExitCannotRun when an
// executable was found and could not run, kExitNotFound when none was found: a PATH folder that
// cannot be searched hides nothing, so it is no reason for
// kExitCannotRun.
[[noreturn]] void exec_command(char **argv);

}  // namespace zelaudio::mediad::runner
