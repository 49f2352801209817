/*
 * Holds the process-wide level that log_enabled compares against and writes finished lines to
 * standard error; log_line does not filter, the log template does that before it formats.
 */
#include "log.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <string>

namespace zelaudio::mediad {
namespace {

std::atomic<LogLevel> current_level{LogLevel::warning};
constexpr std::array<std::string_view, 4> kLevelNames{"error", "warning", "info", "debug"};

}  // namespace

void set_log_level(LogLevel level) {
  current_level = level;
}

bool log_enabled(LogLevel level) {
  // Lower values are more severe: at warning (1), error and warning pass, while info (2) does not.
  return level <= current_level.load();
}

void log_line(LogLevel level, std::string_view message) {
  std::string line = "zelaudio-mediad: ";
  line += kLevelNames[static_cast<std::size_t>(level)];
  line += ": ";
  line += message;
  line += '\n';
  // One write per line keeps the lines of different threads whole.
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace zelaudio::mediad
