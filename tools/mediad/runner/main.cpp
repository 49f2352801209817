// zelaudio-mediad-run: runs a command beside a private stand-in media daemon
// at the fixed socket path, inside private mount and PID namespaces.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "command_exec.h"
#include "device.h"
#include "exit_status.h"
#include "namespace_init.h"
#include "private_namespace.h"
#include "standard_descriptors.h"
#include "version.h"

using namespace zelaudio::mediad::runner;

namespace {

constexpr char kDaemonName[] = "zelaudio-mediad";
constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;

// printf-style: the exit statuses of exit_status.h, in their order there.
constexpr char kUsageFormat[] =
    "Usage: zelaudio-mediad-run [DAEMON OPTION...] -- COMMAND [ARG...]\n"
    "       zelaudio-mediad-run --help | --version\n"
    "\n"
    "Runs COMMAND in private mount and PID namespaces (and a user namespace when\n"
    "not root) with a fresh tmpfs over the folder behind /var/run, beside a\n"
    "zelaudio-mediad started there with the given options and listening at its\n"
    "fixed path. Nothing on the host changes. The daemon is stopped when COMMAND\n"
    "ends, and nothing started under the runner outlives it.\n"
    "\n"
    "Every option before -- goes to the daemon (see zelaudio-mediad --help). The\n"
    "daemon is looked up beside this program first, then in PATH.\n"
    "SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to the runner are passed to COMMAND;\n"
    "before COMMAND starts, they stop the daemon and the runner.\n"
    "\n"
    "Exit status: COMMAND's status (128+N when signal N ended it); %d when the\n"
    "namespace or the daemon could not be set up, or when the daemon ended while\n"
    "COMMAND ran and COMMAND succeeded; %d when COMMAND cannot run; %d when it\n"
    "is not found; 128+N when signal N arrived before COMMAND started.\n"
    "\n"
    "  --help       show this help\n"
    "  --version    show the version\n";

// What the signal handler needs: COMMAND once it runs, otherwise whether
// the runner is still starting (and which signal stopped that).
volatile sig_atomic_t command_pid = 0;
volatile sig_atomic_t starting = 1;
volatile sig_atomic_t start_up_signal = 0;

[[noreturn]] void fail(const std::string &line) {
  std::fprintf(stderr, "zelaudio-mediad-run: %s\n", line.c_str());
  std::exit(kExitRunner);  // the namespace's init, and so everything in it, ends with the runner
}

// Signals from the terminal already reach COMMAND, which shares the
// runner's process group; only those sent to the runner alone are passed
// on. Before COMMAND starts, any of them ends the start-up.
void on_signal(int sig, siginfo_t *info, void *) {
  if (command_pid > 0) {
    if (info->si_code != SI_KERNEL) kill(command_pid, sig);
  } else if (starting && start_up_signal == 0) {
    start_up_signal = sig;
  }
}

// In the namespace's init, which starts with these signals blocked.
void install_signal_handling() {
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (int sig : kForwardedSignals) {
    sigaction(sig, &action, nullptr);
    sigaddset(&forwarded, sig);
  }
  sigprocmask(SIG_UNBLOCK, &forwarded, nullptr);
}

void restore_signals() {
  for (int sig : kForwardedSignals) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Read before the namespace's own /proc hides the runner's.
std::string daemon_beside_me() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<std::size_t>(n));
  path = path.substr(0, path.rfind('/') + 1) + kDaemonName;
  return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// The socket the daemon will listen on, from its own --socket option.
std::string socket_path(const std::vector<char *> &options) {
  std::string path = zelaudio::tools::kDaemonSocketPath;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string_view option = options[i];
    if (option.starts_with("--socket="))
      path = option.substr(9);
    else if (option == "--socket" && i + 1 < options.size())
      path = options[++i];
  }
  return path;
}

// Blocks the forwarded signals for as long as it lives, so that a child
// forked meanwhile never runs the runner's handler: a signal meant for the
// start-up waits for the runner instead of being taken by the child.
class ForwardedSignalsBlocked {
 public:
  ForwardedSignalsBlocked() {
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (int sig : kForwardedSignals) sigaddset(&forwarded, sig);
    sigprocmask(SIG_BLOCK, &forwarded, &old_);
  }
  ForwardedSignalsBlocked(const ForwardedSignalsBlocked &) = delete;
  ForwardedSignalsBlocked &operator=(const ForwardedSignalsBlocked &) = delete;
  ~ForwardedSignalsBlocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

pid_t start_daemon(const std::string &beside, const std::vector<char *> &options) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(kDaemonName));
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(nullptr);
  const ForwardedSignalsBlocked blocked;
  const pid_t pid = fork();
  if (pid < 0) fail(std::string("cannot start the daemon: ") + strerror(errno));
  if (pid == 0) {
    restore_signals();
    setpgid(0, 0);  // a Ctrl-C at the terminal is for COMMAND, not for the daemon
    if (!beside.empty())
      execv(beside.c_str(), argv.data());
    else
      execvp(kDaemonName, argv.data());
    std::fprintf(stderr, "zelaudio-mediad-run: cannot run %s: %s\n", kDaemonName, strerror(errno));
    _exit(kExitNotFound);
  }
  return pid;
}

// Whether `daemon` itself answers at `path`: the listening socket's owner,
// as the kernel tells a client, is that process, not another daemon that
// answers on the same path.
bool answers(const std::string &path, pid_t daemon) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ours = false;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) {
    ucred peer{};
    socklen_t size = sizeof peer;
    ours = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == daemon;
  }
  close(fd);
  return ours;
}

void sleep_ms(int ms) {
  const timespec t{0, ms * 1'000'000L};
  nanosleep(&t, nullptr);
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitRunner;
}

// True once the daemon answers; false when a signal ended the wait. A daemon
// that exits first (one that finds another answering on its path, say) or
// does not answer in time ends the runner before COMMAND runs.
bool wait_until_ready(pid_t daemon, const std::string &path) {
  for (int waited = 0; waited < kStartTimeoutMs; waited += 5) {
    if (start_up_signal != 0) return false;
    int status = 0;
    if (waitpid(daemon, &status, WNOHANG) == daemon)
      fail("the daemon did not start (" + describe(status) + ")");
    if (answers(path, daemon)) return true;
    sleep_ms(5);
  }
  fail("the daemon did not answer on " + path + " within " +
       std::to_string(kStartTimeoutMs / 1000) + " s");
}

void stop_daemon(pid_t daemon) {
  kill(daemon, SIGTERM);
  for (int waited = 0; waited < kStopTimeoutMs; waited += 5) {
    int status = 0;
    if (waitpid(daemon, &status, WNOHANG) == daemon) return;
    sleep_ms(5);
  }
  std::fprintf(stderr, "zelaudio-mediad-run: the daemon did not stop; killing it\n");
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
}

// Starts COMMAND unless a signal stopped the start-up first; its pid, or 0.
pid_t start_command(char **argv) {
  const ForwardedSignalsBlocked blocked;  // no signal lost between fork and command_pid
  if (start_up_signal != 0) return 0;
  starting = 0;
  const pid_t pid = fork();
  if (pid < 0) fail(std::string("cannot start the command: ") + strerror(errno));
  if (pid == 0) {
    restore_signals();
    exec_command(argv);
  }
  command_pid = pid;
  return pid;
}

// Waits for COMMAND and returns its exit status, reaping the orphans the
// namespace's init adopts meanwhile. A daemon that ends first is reported
// at once; COMMAND goes on, since an application must cope with a vanished
// daemon. `daemon` becomes -1 then.
int wait_for_command(pid_t command, pid_t &daemon) {
  for (;;) {
    siginfo_t info{};
    // Seen first and reaped after, so that a signal is never passed on to
    // a pid that has been reaped and perhaps reused.
    if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return kExitRunner;
    }
    if (info.si_pid == command) command_pid = 0;
    int status = 0;
    while (waitpid(info.si_pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (info.si_pid == command) return exit_status(status);
    if (info.si_pid == daemon) {
      daemon = -1;
      std::fprintf(stderr, "zelaudio-mediad-run: the daemon ended (%s) while the command ran\n",
                   describe(status).c_str());
    }
  }
}

// The runner's work, in the namespace's init: the daemon, then COMMAND.
int run(const std::string &daemon_program, const std::vector<char *> &options, char **command) {
  install_signal_handling();
  pid_t daemon = start_daemon(daemon_program, options);
  if (!wait_until_ready(daemon, socket_path(options))) {
    stop_daemon(daemon);
    return 128 + start_up_signal;
  }
  const pid_t pid = start_command(command);
  if (pid == 0) {
    stop_daemon(daemon);
    return 128 + start_up_signal;
  }
  const int status = wait_for_command(pid, daemon);
  if (daemon < 0) return status == 0 ? kExitRunner : status;
  stop_daemon(daemon);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  zelaudio::tools::open_closed_standard_descriptors();
  int separator = 1;
  while (separator < argc && std::strcmp(argv[separator], "--") != 0) ++separator;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts(zelaudio::tools::kVersion);
    return 0;
  }
  if (separator == argc) {
    const bool help =
        argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    if (!help)
      std::fputs("zelaudio-mediad-run: missing -- between the daemon's options and COMMAND\n",
                 stderr);
    std::fprintf(help ? stdout : stderr, kUsageFormat, kExitRunner, kExitCannotRun, kExitNotFound);
    return help ? 0 : kExitRunner;
  }
  if (separator + 1 == argc) fail("no COMMAND after -- (see --help)");
  const std::vector<char *> options(argv + 1, argv + separator);
  const std::string daemon_program = daemon_beside_me();

  using zelaudio::tools::Processes;
  if (const std::string why = zelaudio::tools::enter_private_namespace(Processes::own);
      !why.empty())
    fail("cannot make a private namespace: " + why);
  run_as_namespace_init([&] { return run(daemon_program, options, argv + separator + 1); });
}
