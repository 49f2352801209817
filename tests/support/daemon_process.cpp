#include "daemon_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include "test_namespace.h"

extern char **environ;

namespace zelaudio::test {

namespace {

std::string_view name_of(std::string_view setting) {
  return setting.substr(0, setting.find('='));
}

// The added settings, then the inherited ones they do not replace: each name
// once, since which of two a program sees depends on how it reads them.
std::vector<std::string> with_inherited(std::vector<std::string> added) {
  std::vector<std::string> environment = std::move(added);
  const std::size_t added_count = environment.size();
  for (char **setting = environ; *setting != nullptr; ++setting) {
    const std::string_view name = name_of(*setting);
    const auto end = environment.begin() + static_cast<std::ptrdiff_t>(added_count);
    if (std::none_of(environment.begin(), end,
                     [name](const std::string &s) { return name_of(s) == name; }))
      environment.emplace_back(*setting);
  }
  return environment;
}

}  // namespace

std::vector<char *> c_strings(std::vector<std::string> &strings) {
  std::vector<char *> out;
  for (auto &s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

DaemonProcess::DaemonProcess(std::string path, std::vector<std::string> options,
                             std::vector<std::string> environment)
    : environment_(with_inherited(std::move(environment))) {
  argv_.push_back(std::move(path));
  argv_.insert(argv_.end(), options.begin(), options.end());
}

bool DaemonProcess::start() {
  if (running()) return false;
  // Built before fork: the child of a multithreaded test only calls execve.
  auto args = c_strings(argv_);
  auto envp = c_strings(environment_);
  const int log_fd = stderr_path_.empty() ? -1
                                          : open(stderr_path_.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t test = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    if (log_fd >= 0) dup2(log_fd, STDERR_FILENO);
    if (!limits_.empty()) {
      // The daemon's own descriptors then count against the limit alone.
      close_range(3, ~0u, 0);
      for (const auto &[resource, value] : limits_) {
        const rlimit limit{value, value};
        if (setrlimit(resource, &limit) != 0) _exit(126);
      }
    }
    if (uid_ != static_cast<uid_t>(-1) &&
        (setgroups(0, nullptr) != 0 || setgid(uid_) != 0 || setuid(uid_) != 0))
      _exit(126);
    // The daemon dies with the test, whatever ends the test (its time-out's
    // SIGKILL, a crash), instead of living on with the test's output pipe
    // open. Set after the change of user, which clears it; a test that
    // died before this line left the daemon an orphan already.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (log_fd >= 0) close(log_fd);
  if (pid_ < 0) return false;
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 2) {
    if (daemon_socket_answers()) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

int DaemonProcess::end(int signal_number) {
  if (!running()) return status_;
  kill(pid_, signal_number);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return status_;
}

void DaemonProcess::kill_hard() {
  end(SIGKILL);
}

int DaemonProcess::stop() {
  return end(SIGTERM);
}

}  // namespace zelaudio::test
