// The daemon's command-line options.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

#include "device.h"
#include "log.h"

namespace zelaudio::mediad {

enum class InputKind { tone, file, alsa };
enum class StallPoint { none, open, pull };

// Faults a test can ask for; every field off means a well-behaved daemon.
struct Faults {
  bool refuse = false;
  int short_ack = -1;  // bytes of the acknowledgement sent before closing; -1: off
  bool reset_ack = false;
  int empty_every = 0;   // every Nth PULL gets a zero-size frame; 0: off
  int cut_payload = -1;  // good frames before a payload is cut short; -1: off
  int trickle = 0;       // bytes per write; 0: off
  int close_after = -1;  // frames before the connection is closed; -1: off
  StallPoint stall = StallPoint::none;
};

struct Options {
  std::string socket_path = tools::kDaemonSocketPath;
  mode_t socket_mode = 0666;
  bool fast = false;
  InputKind input = InputKind::tone;
  std::string input_name;  // file path or ALSA device name
  double tone_frequency = 1000.0;
  double tone_level_dbfs = -6.0;
  bool loop = false;
  bool g711_alaw = false;
  int period_ms = 64;
  int max_clients = 512;
  int max_clients_per_user = 0;  // 0 when not given: the server sizes it (user_share)
  int idle_timeout_s = 30;       // after OPEN, without a PULL; 0: none
  LogLevel log_level = LogLevel::warning;
  Faults faults;
};

// Every option as --help shows it: "--name=" for one that needs a value,
// "--name" otherwise.
std::vector<std::string> option_names();

// Parses argv. On failure returns false with one line in `error`; `--help`
// prints and exits inside.
bool parse_options(int argc, char **argv, Options &options, std::string &error);

}  // namespace zelaudio::mediad
