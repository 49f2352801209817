// Log lines on standard error, filtered by level.
#pragma once

#include <string_view>

namespace zelaudio::mediad {

enum class LogLevel { error = 0, warning = 1, info = 2, debug = 3 };

void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);

// Writes "zelaudio-mediad: <level>: <message>" as one line.
void log_line(LogLevel level, std::string_view message);

template <typename... Parts>
void log(LogLevel level, const Parts &...parts);

}  // namespace zelaudio::mediad

#include <sstream>

namespace zelaudio::mediad {

template <typename... Parts>
void log(LogLevel level, const Parts &...parts) {
  if (!log_enabled(level)) return;
  std::ostringstream out;
  (out << ... << parts);
  log_line(level, out.str());
}

}  // namespace zelaudio::mediad
