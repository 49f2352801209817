#include "namespace_init.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exit_status.h"

namespace zelaudio::mediad::runner {
namespace {

constexpr int kGraceMs = 5000;

// How often the terminal's foreground process group is looked at.
constexpr int kForegroundLookMs = 200;

volatile sig_atomic_t init_pid = 0;
// The foreground process group of the terminal whose session the runner
// leads, as last seen; 0 when it leads none.
volatile sig_atomic_t foreground = 0;

// Signals from the terminal reach the init directly, as it shares the
// runner's process group. A hang-up is the exception: the kernel sends it to
// the session leader alone, which the runner is when a terminal started it,
// so it goes on to COMMAND (through the init) and to the foreground process
// group (a job of a shell that COMMAND is, say).
void pass_on(int sig, siginfo_t *info, void *) {
  if (init_pid <= 0) return;
  if (info->si_code != SI_KERNEL) {
    kill(init_pid, sig);
  } else if (sig == SIGHUP) {
    kill(init_pid, SIGHUP);
    if (foreground > 0 && foreground != getpgrp()) kill(-foreground, SIGHUP);
  }
}

// Everyone else in the namespace gets SIGTERM; waits until they are gone
// or the grace time has passed.
void end_namespace() {
  if (getpid() != 1) return;  // -1 means every process of the namespace only to its init
  kill(-1, SIGTERM);
  const timespec tick{0, 10'000'000L};
  for (int waited = 0; waited < kGraceMs; waited += 10) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (kill(-1, 0) != 0 && errno == ESRCH) return;
    nanosleep(&tick, nullptr);
  }
}

[[noreturn]] void be_init(int runner_alive, const std::function<int()> &work) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The runner may have died before the line above: then nobody holds the
  // pipe's other end any more.
  pollfd p{runner_alive, POLLIN, 0};
  if (poll(&p, 1, 0) != 0) _exit(kExitRunner);
  close(runner_alive);
  // Told apart from the daemon in ps and top, where the runner's own name
  // would be cut to the daemon's.
  prctl(PR_SET_NAME, "mediad-run-init");
  // A /proc of the namespace, so that COMMAND's pids and /proc agree, in a
  // mount namespace of the init's own, so that the runner keeps a /proc that
  // shows it. Where the kernel refuses (a /proc partly hidden by a
  // container), the old one stays.
  if (unshare(CLONE_NEWNS) == 0)
    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  const int status = work();
  std::fflush(nullptr);
  end_namespace();
  _exit(status);
}

}  // namespace

namespace {

// Once the init has ended, no process can be made in its namespace, which
// is the one the runner's children go to, so nothing that forks (a leak
// checker's exit handler, say) may run in the runner after it.
[[noreturn]] void leave(int status) {
  std::fflush(nullptr);
  _exit(status);
}

// Waits for the init to end. Meanwhile, when the runner leads its
// terminal's session, it keeps the terminal's foreground process group in
// view: after a hang-up the terminal no longer tells it.
int wait_for_init(pid_t pid) {
  const bool leader = getsid(0) == getpid();
  const int tty = leader ? open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY) : -1;
  // Through syscall(): some cross libcs declare pidfd_open without C linkage.
  const int ended = tty >= 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  for (pollfd p{ended, POLLIN, 0}; ended >= 0 && p.revents == 0;) {
    const pid_t group = tcgetpgrp(tty);
    if (group > 0) foreground = group;
    poll(&p, 1, kForegroundLookMs);
  }
  if (ended >= 0) close(ended);
  if (tty >= 0) close(tty);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) leave(kExitRunner);
  return status;
}

}  // namespace

void run_as_namespace_init(const std::function<int()> &work) {
  int alive[2];
  if (pipe2(alive, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "zelaudio-mediad-run: cannot start: %s\n", strerror(errno));
    leave(kExitRunner);
  }
  sigset_t forwarded, old;
  sigemptyset(&forwarded);
  for (int sig : kForwardedSignals) sigaddset(&forwarded, sig);
  sigprocmask(SIG_BLOCK, &forwarded, &old);
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "zelaudio-mediad-run: cannot start: %s\n", strerror(errno));
    leave(kExitRunner);
  }
  if (pid == 0) {
    close(alive[1]);
    be_init(alive[0], work);
  }
  close(alive[0]);  // alive[1] stays open for as long as the runner lives
  init_pid = pid;
  struct sigaction action {};
  action.sa_sigaction = pass_on;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kForwardedSignals) sigaction(sig, &action, nullptr);
  sigprocmask(SIG_SETMASK, &old, nullptr);

  const int status = wait_for_init(pid);
  if (WIFEXITED(status)) leave(WEXITSTATUS(status));
  std::fprintf(stderr, "zelaudio-mediad-run: the namespace ended (signal %s)\n",
               strsignal(WTERMSIG(status)));
  leave(128 + WTERMSIG(status));
}

}  // namespace zelaudio::mediad::runner
