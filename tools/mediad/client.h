// One client connection: the protocol session driven over the peer's
// socket, with the faults the options ask for.
#pragma once

#include <cstdint>

#include "options.h"

namespace zelaudio::mediad {

// Serves the connected socket `fd` (non-blocking; the caller closes it)
// until the stream ends, the client goes or `stop_fd` becomes readable.
void serve_connection(int fd, const Options &options, int stop_fd, std::uint64_t id);

}  // namespace zelaudio::mediad
