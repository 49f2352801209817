/*
 * Collects stop signals through a signalfd instead of handlers: the constructor blocks the set,
 * then opens the descriptor, and requested() drains it into a flag that stays set.
 */
#include "stop_signal.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "failure.h"

namespace zelaudio::cli {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
  return set;
}

}  // namespace

void block_stop_signals_in_this_thread() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignal::StopSignal() {
  const sigset_t set = stop_signals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
    throw Failure("cannot block the stop signals");
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) throw Failure(std::string("cannot watch for signals: ") + std::strerror(errno));
}

StopSignal::~StopSignal() {
  close(fd_);
}

bool StopSignal::requested() {
  signalfd_siginfo info;
  // Empties the queue, so poll() on the descriptor goes quiet until another signal comes. With
  // nothing left the non-blocking read fails and ends the loop; later signals leave the first time
  // untouched.
  while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (!requested_) requested_at_ = std::chrono::steady_clock::now();
    requested_ = true;
  }
  return requested_;
}

}  // namespace zelaudio::cli
