// A private mount namespace in which the daemon's fixed socket directory is
// a fresh tmpfs, so that nothing on the host is touched and no root is needed.
#pragma once

#include <string>

namespace zelaudio::tools {

// Whether the caller's children get a PID namespace of their own. With `own`,
// the first child forked afterwards is that namespace's init: when it ends,
// the kernel ends every other process in the namespace.
enum class Processes { shared, own };

// Moves the calling process (which must still be single-threaded) into new
// namespaces: a user namespace too when not root, then a mount namespace
// with a tmpfs over the directory behind /var/run. Returns an empty string
// on success, otherwise one line saying what failed and why.
std::string enter_private_namespace(Processes processes = Processes::shared);

}  // namespace zelaudio::tools
