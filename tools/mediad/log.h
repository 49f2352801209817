// Log lines on standard error, filtered by level.
#pragma once

#include <string_view>

namespace zelaudio::mediad {

enum class LogLevel { error = 0, warning = 1, info = 2, debug = 3 };

void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);

// Writes "zelaudio-mediad: <level>: <message>" as one line.
void log_line(LogLevel level, std::string_view message);

// Writes the pieces of a message, streamed one after another, as one line.
template <typename... Pieces>
void log(LogLevel level, const Pieces &...pieces);

}  // namespace zelaudio::mediad

#include <sstream>

namespace zelaudio::mediad {

template <typename... Pieces>
void log(LogLevel level, const Pieces &...pieces) {
  if (!log_enabled(level)) return;
  std::ostringstream out;
  (out << ... << pieces);
  log_line(level, out.str());
}

}  // namespace zelaudio::mediad
