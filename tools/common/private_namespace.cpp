/*
 * Gives the calling process its own view of the mounts and covers the directory behind /var/run
 * with an empty tmpfs. Root unshares directly; any other user first becomes root inside a new user
 * namespace, which grants the right to mount. The steps build on one another in this order, and a
 * failure leaves the namespaces already entered in place.
 */
#include "private_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelaudio::tools {
namespace {

std::string failure(const char *what) {
  return std::string(what) + ": " + strerror(errno);
}

// A short write counts as a failure, since the kernel accepts an id map only once and whole.
bool write_file(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Maps the caller's own ids to root inside a new user namespace.
std::string enter_user_namespace(int more) {
  // Read before unshare: afterwards the ids are unmapped and would read as the overflow id.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | more) != 0)
    return failure(more == 0 ? "cannot create a user and mount namespace"
                             : "cannot create a user, mount and PID namespace");
  // Without privileges the kernel refuses gid_map until setgroups is denied. For uid 1000 the map
  // is "0 1000 1".
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
    return failure("cannot map ids in the user namespace");
  return {};
}

}  // namespace

std::string enter_private_namespace(Processes processes) {
  const int more = processes == Processes::own ? CLONE_NEWPID : 0;
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS | more) != 0)
      return failure(more == 0 ? "cannot create a mount namespace"
                               : "cannot create a mount and PID namespace");
  } else if (std::string why = enter_user_namespace(more); !why.empty()) {
    return why;
  }
  // On a shared mount tree the tmpfs below would otherwise spread to the host.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failure("cannot make the mounts private");
  char run_dir[PATH_MAX];
  if (realpath("/var/run", run_dir) == nullptr) return failure("cannot resolve /var/run");
  if (mount("tmpfs", run_dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    return failure((std::string("cannot mount a tmpfs over ") + run_dir).c_str());
  return {};
}

}  // namespace zelaudio::tools
