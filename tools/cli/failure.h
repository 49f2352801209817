// How the tool reports failures: a line on stderr (and at most one more
// that says what to do) and an exit status.
#pragma once

#include <glib.h>

#include <stdexcept>
#include <string>

namespace zelaudio::cli {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A failure that ends the program with `status`; what() is the line that
// follows "zelaudio: ", and a hint, when there is one, the next line.
class Failure : public std::runtime_error {
 public:
  Failure(const std::string &message, int status = kExitFailure, std::string hint = {})
      : std::runtime_error(message), status_(status), hint_(std::move(hint)) {}
  int status() const { return status_; }
  const std::string &hint() const { return hint_; }

 private:
  int status_;
  std::string hint_;
};

// A bad command line (exit status 2).
class UsageError : public Failure {
 public:
  explicit UsageError(const std::string &message) : Failure(message, kExitUsage) {}
};

// The library's message on one line: its texts may end in a newline.
inline std::string one_line(std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  for (char &c : message)
    if (c == '\n') c = ' ';
  return message;
}

// Takes over a GError set by the library and throws its message.
[[noreturn]] inline void throw_library_error(GError *error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  throw Failure(one_line(std::move(message)));
}

// Prints "zelaudio: TEXT" on standard error with line feeds and other
// control characters (which arguments may hold) shown as escapes.
void print_message(const std::string &text);

// Prints the failure's lines.
void report(const Failure &failure);

}  // namespace zelaudio::cli
