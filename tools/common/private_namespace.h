// A private mount namespace in which the daemon's fixed socket directory is
// a fresh tmpfs, so that nothing on the host is touched and no root is needed.
#pragma once

#include <string>

namespace zelaudio::tools {

// Moves the calling process (which must still be single-threaded) into new
// namespaces: a user namespace too when not root, then a mount namespace
// with a tmpfs over the directory behind /var/run. Returns an empty string
// on success, otherwise one line saying what failed and why.
std::string enter_private_namespace();

}  // namespace zelaudio::tools
