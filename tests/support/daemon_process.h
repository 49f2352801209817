// A stand-in daemon run by a test as its child process, serving the fixed
// socket path inside the test's private namespace. The daemon is killed
// when the thread that started it ends, so a test that is killed or
// crashes leaves no daemon behind: start it from the test's own thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace zelaudio::test {

class DaemonProcess {
 public:
  // `environment` holds NAME=VALUE settings added to the test's own; each
  // replaces the test's setting of the same name.
  DaemonProcess(std::string path, std::vector<std::string> options,
                std::vector<std::string> environment = {});
  ~DaemonProcess() { stop(); }
  DaemonProcess(const DaemonProcess &) = delete;
  DaemonProcess &operator=(const DaemonProcess &) = delete;

  // Sends the daemon's standard error to the file at `path` (made anew)
  // instead of the test's; call before start().
  void send_stderr_to(std::string path) { stderr_path_ = std::move(path); }

  // Starts the daemon under a resource limit (soft and hard), such as
  // RLIMIT_NOFILE or RLIMIT_NPROC, with no descriptor of the test's but the
  // three standard ones; call before start().
  void limit(int resource, rlim_t value) { limits_.emplace_back(resource, value); }

  // Starts the daemon as user and group `uid`, without supplementary
  // groups; call before start(). Needs root outside a user namespace.
  void run_as(uid_t uid) { uid_ = uid; }

  // Starts the daemon and waits until the fixed socket path answers; false
  // when it exited first or did not answer within 10 s.
  bool start();
  // Ends the daemon with SIGKILL, as a crash would, and reaps it.
  void kill_hard();
  // Ends the daemon with SIGTERM and reaps it; its exit status, -1 when a
  // signal ended it. Later calls return the same status.
  int stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  int end(int signal_number);
  std::vector<std::string> argv_;
  std::vector<std::string> environment_;
  std::string stderr_path_;
  std::vector<std::pair<int, rlim_t>> limits_;
  uid_t uid_ = static_cast<uid_t>(-1);
  pid_t pid_ = -1;
  int status_ = -1;
};

// Pointers to the strings followed by NULL, as execv wants them; valid
// while `strings` is.
std::vector<char *> c_strings(std::vector<std::string> &strings);

}  // namespace zelaudio::test
