#include "daemon_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_namespace.h"

extern char **environ;

namespace zelaudio::test {

std::vector<char *> c_strings(std::vector<std::string> &strings) {
  std::vector<char *> out;
  for (auto &s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

DaemonProcess::DaemonProcess(std::string path, std::vector<std::string> options,
                             std::vector<std::string> environment)
    : environment_(std::move(environment)) {
  argv_.push_back(std::move(path));
  argv_.insert(argv_.end(), options.begin(), options.end());
  for (char **setting = environ; *setting != nullptr; ++setting)
    environment_.emplace_back(*setting);
}

bool DaemonProcess::start() {
  if (running()) return false;
  // Built before fork: the child of a multithreaded test only calls execve.
  auto args = c_strings(argv_);
  auto envp = c_strings(environment_);
  pid_ = fork();
  if (pid_ == 0) {
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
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
