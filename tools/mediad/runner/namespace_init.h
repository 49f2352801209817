// The runner's work runs as the init of a PID namespace of its own. The
// kernel ends every process in a PID namespace when its init ends, and the
// init ends with the runner however the runner ends (PR_SET_PDEATHSIG), so
// nothing started under the runner, nor anything those started, outlives it.
#pragma once

#include <signal.h>

#include <functional>

namespace zelaudio::mediad::runner {

// The signals a user sends to the runner to stop what it runs.
inline constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs `work` in a child that is the init of the PID namespace the caller
// has just entered (call it before any other fork), then exits with
// `work`'s result, or 128+N when signal N ended the init.
// The child starts with kForwardedSignals blocked, so that none sent to the
// runner is lost before `work` handles them; the caller passes every one it
// gets on to the child. After `work`, the child sends SIGTERM to whatever
// is left in the namespace and waits up to 5 s for it to end; the kernel
// kills anything still there when the child exits.
[[noreturn]] void run_as_namespace_init(const std::function<int()> &work);

}  // namespace zelaudio::mediad::runner
