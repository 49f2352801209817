// Runs a program to its end, as the integration tests run the tools they
// check their parts with (aplay, arecord, gst-launch-1.0, ...).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zelaudio::test {

// A program's exit status and output.
struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Names and values set in a program's environment over the test's own.
using EnvironmentSettings = std::vector<std::pair<std::string, std::string>>;

// Runs `argv` (its first word looked up in PATH) with the test's
// environment and `settings` over it, and collects its output; a program
// that cannot be started fails the test. A status that is no exit is -1.
ToolResult run_program(const std::vector<std::string> &argv, const EnvironmentSettings &settings);

}  // namespace zelaudio::test
