#include "stop_signal.h"

#include <csignal>

namespace zelaudio::cli {
namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int) {
  stop_requested = 1;
}

struct sigaction previous_int;
struct sigaction previous_term;

}  // namespace

// No SA_RESTART: a blocking call returns early where it can. SA_RESETHAND
// leaves the default action in place for an impatient second signal.
StopSignal::StopSignal() {
  stop_requested = 0;
  struct sigaction action = {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, &previous_int);
  sigaction(SIGTERM, &action, &previous_term);
}

StopSignal::~StopSignal() {
  sigaction(SIGINT, &previous_int, nullptr);
  sigaction(SIGTERM, &previous_term, nullptr);
}

bool StopSignal::requested() const {
  return stop_requested != 0;
}

}  // namespace zelaudio::cli
