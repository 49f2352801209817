// zelaudio-mediad-run: runs a command beside a private stand-in media daemon
// at the fixed socket path, inside a private mount namespace.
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

#include "device.h"
#include "private_namespace.h"
#include "version.h"

namespace {

constexpr char kDaemonName[] = "zelaudio-mediad";
constexpr int kExitRunner = 125;  // the runner itself failed
constexpr int kExitCannotRun = 126;
constexpr int kExitNotFound = 127;
constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;

constexpr char kUsage[] =
    "Usage: zelaudio-mediad-run [DAEMON OPTION...] -- COMMAND [ARG...]\n"
    "       zelaudio-mediad-run --help | --version\n"
    "\n"
    "Runs COMMAND in a private mount namespace (and a user namespace when not root)\n"
    "with a fresh tmpfs over the folder behind /var/run, beside a zelaudio-mediad\n"
    "started there with the given options and listening at its fixed path. Nothing\n"
    "on the host changes. The daemon is stopped when COMMAND ends.\n"
    "\n"
    "Every option before -- goes to the daemon (see zelaudio-mediad --help). The\n"
    "daemon is looked up beside this program first, then in PATH.\n"
    "SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to the runner are passed to COMMAND.\n"
    "\n"
    "Exit status: COMMAND's status (128+N when signal N ended it); 125 when the\n"
    "namespace or the daemon could not be set up; 126 when COMMAND cannot run;\n"
    "127 when it is not found.\n"
    "\n"
    "  --help       show this help\n"
    "  --version    show the version\n";

volatile sig_atomic_t command_pid = 0;

[[noreturn]] void fail(const std::string &line) {
  std::fprintf(stderr, "zelaudio-mediad-run: %s\n", line.c_str());
  std::exit(kExitRunner);
}

// Signals from the terminal already reach COMMAND, which shares the
// runner's process group; only those sent to the runner alone are passed on.
void forward(int sig, siginfo_t *info, void *) {
  if (command_pid > 0 && info->si_code != SI_KERNEL) kill(command_pid, sig);
}

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void install_forwarding() {
  struct sigaction action {};
  action.sa_sigaction = forward;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kForwarded) sigaction(sig, &action, nullptr);
}

void restore_signals() {
  for (int sig : kForwarded) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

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

pid_t start_daemon(const std::vector<char *> &options) {
  const std::string beside = daemon_beside_me();
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(kDaemonName));
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(nullptr);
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

bool answers(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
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

void wait_until_ready(pid_t daemon, const std::string &path) {
  for (int waited = 0; waited < kStartTimeoutMs; waited += 5) {
    int status = 0;
    if (waitpid(daemon, &status, WNOHANG) == daemon)
      fail("the daemon did not start (" + describe(status) + ")");
    if (answers(path)) return;
    sleep_ms(5);
  }
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  fail("the daemon did not answer on " + path + " within 10 s");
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

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return kExitRunner;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitRunner;
}

int run_command(char **argv) {
  sigset_t forwarded, old;
  sigemptyset(&forwarded);
  for (int sig : kForwarded) sigaddset(&forwarded, sig);
  sigprocmask(SIG_BLOCK, &forwarded, &old);  // no signal lost between fork and command_pid
  const pid_t pid = fork();
  if (pid < 0) fail(std::string("cannot start the command: ") + strerror(errno));
  if (pid == 0) {
    restore_signals();
    execvp(argv[0], argv);
    const int code = errno == ENOENT ? kExitNotFound : kExitCannotRun;
    std::fprintf(stderr, "zelaudio-mediad-run: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(code);
  }
  command_pid = pid;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return wait_for(pid);
}

}  // namespace

int main(int argc, char **argv) {
  int separator = 1;
  while (separator < argc && std::strcmp(argv[separator], "--") != 0) ++separator;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts(zelaudio::tools::kVersion);
    return 0;
  }
  if (separator == argc) {
    const bool help =
        argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : kExitRunner;
  }
  if (separator + 1 == argc) fail("no COMMAND after -- (see --help)");
  const std::vector<char *> options(argv + 1, argv + separator);

  if (const std::string why = zelaudio::tools::enter_private_namespace(); !why.empty())
    fail("cannot make a private namespace: " + why);
  install_forwarding();
  const pid_t daemon = start_daemon(options);
  wait_until_ready(daemon, socket_path(options));
  const int status = run_command(argv + separator + 1);
  stop_daemon(daemon);
  return status;
}
