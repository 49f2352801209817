// The listening socket and the threads that serve its connections.
#pragma once

#include "options.h"

namespace zelaudio::mediad {

// Serves until SIGINT, SIGTERM or SIGHUP (which the caller has blocked and passes
// as a signalfd); returns the process's exit status.
int run_server(const Options &options, int signal_fd);

}  // namespace zelaudio::mediad
