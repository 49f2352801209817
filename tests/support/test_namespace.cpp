/*
 * Moves the test process into a private namespace and lets tests ask whether that worked. The
 * outcome lives in one string: enter_test_namespace() writes it, and test_namespace_failure()
 * hands it to the skip-or-fail macro. A thread count taken during static initialization separately
 * tells whether an emulator stands in the way of user namespaces. The other helpers probe the
 * process's descriptors and the daemon's socket.
 */
#include "test_namespace.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "private_namespace.h"

namespace zelaudio::test {
namespace {

// Starts non-empty, so a binary whose main() never enters the namespace counts as failed.
std::string &failure() {
  static std::string why = "the private namespace was not entered";
  return why;
}

int threads_in_this_process() {
  int count = 0;
  std::error_code ignored;
  for (std::filesystem::directory_iterator task("/proc/self/task", ignored), end; task != end;
       task.increment(ignored))
    ++count;
  return count;
}

// Counted before main(), when a test program has started no thread of its own.
const int threads_at_start = threads_in_this_process();

std::string enter_with_socket_folder() {
  if (std::string why = tools::enter_private_namespace(); !why.empty()) return why;
  // A folder that already exists serves as well as a new one.
  if (mkdir(tools::kDaemonSocketDir, 0755) != 0 && errno != EEXIST)
    return std::string("cannot create ") + tools::kDaemonSocketDir + ": " + strerror(errno);
  return {};
}

}  // namespace

void enter_test_namespace() {
  failure() = enter_with_socket_folder();
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread of its own along with the process's
  // first: started now, so that a test counting this process's threads
  // counts only its own.
  std::thread([] {}).join();
#endif
}

const std::string &test_namespace_failure() {
  return failure();
}

bool test_namespace_required() {
  const char *value = std::getenv("ZELAUDIO_REQUIRE_NAMESPACE");
  // Unset, empty or "1" all mean required.
  return value == nullptr || std::strcmp(value, "0") != 0;
}

void require_test_namespace() {
  // FAIL and GTEST_SKIP return from this function only; when it is called from SetUp, googletest
  // then leaves out the test body.
  ZELAUDIO_NEED_NAMESPACE();
}

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  // With descriptors 0, 1 and 2 open the loop counts 4, and the result is 3.
  return count - 1;  // the iterator's own descriptor
}

bool daemon_socket_answers() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kDaemonSocketPath, sizeof(kDaemonSocketPath));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

const std::string &emulator_refuses_user_namespaces() {
  static const std::string why =
      threads_at_start > 1
          ? "this process started with " + std::to_string(threads_at_start) +
                " threads: it runs under a user-mode emulator such as qemu-user, and the kernel "
                "refuses a user namespace to the multithreaded programs it runs"
          : "";
  return why;
}

}  // namespace zelaudio::test
