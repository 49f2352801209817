// Runs the tool as a user would: a child process with its own environment,
// standard output kept as bytes, standard error as text.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zelaudio::cli_test {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  int status = -1;  // exit status, or 128 + signal when a signal ended it
  std::string out;  // standard output, byte for byte
  std::string err;
};

class Process {
 public:
  // Starts argv in `cwd` (empty: ours); stderr_fd >= 0 replaces the
  // standard error pipe and is taken over.
  Process(const std::vector<std::string> &argv, const Environment &env = {},
          const std::string &cwd = {}, int stderr_fd = -1);
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  ~Process();

  void send_signal(int signal);
  // The child's process id.
  int pid() const;
  // Our end of the pipe that holds the child's standard output.
  int stdout_fd() const;
  // Collects everything; a child still running after `limit` is killed and
  // the outcome says so with status -1.
  Outcome wait(std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  GSubprocess *child_ = nullptr;
};

inline Outcome run(const std::vector<std::string> &argv, const Environment &env = {},
                   const std::string &cwd = {}) {
  return Process(argv, env, cwd).wait();
}

}  // namespace zelaudio::cli_test
