// zelaudio-mediad: a stand-in for the device's media daemon.
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>
extern "C" {
#include <libavutil/log.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "exit_status.h"
#include "log.h"
#include "options.h"
#include "server.h"
#include "source.h"
#include "standard_descriptors.h"

using namespace zelaudio::mediad;

namespace {

// SIGINT, SIGTERM and SIGHUP (a closed terminal) stop the daemon; they
// arrive through a descriptor, so that no thread is interrupted. SIGPIPE,
// SIGUSR1 and SIGUSR2 never end it.
int block_signals() {
  for (const int ignored : {SIGPIPE, SIGUSR1, SIGUSR2}) signal(ignored, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  for (const int stop : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, stop);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Each connection takes a descriptor: the soft limit (often 1024, or less
// in a shell that lowered it) goes up to the hard one.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char **argv) {
  zelaudio::tools::open_closed_standard_descriptors();
  raise_descriptor_limit();
  Options options;
  std::string error;
  if (!parse_options(argc, argv, options, error)) {
    std::fprintf(stderr, "zelaudio-mediad: %s (see --help)\n", error.c_str());
    return kExitBadConfiguration;
  }
  set_log_level(options.log_level);
  av_log_set_level(options.log_level == LogLevel::debug ? AV_LOG_WARNING : AV_LOG_QUIET);
  if (const std::string why = probe_input(options); !why.empty()) {
    log(LogLevel::error, why);
    return kExitBadConfiguration;
  }
  const int signal_fd = block_signals();
  if (signal_fd < 0) {
    log(LogLevel::error, "cannot receive signals: ", std::strerror(errno));
    return kExitCannotServe;
  }
  const int status = run_server(options, signal_fd);
  close(signal_fd);
  return status;
}
