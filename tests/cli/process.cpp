/*
 * Starts a child through GSubprocess with its output piped, and turns its end into an Outcome. The
 * constructor spawns at once, so a Process that exists has a child to signal or read from. wait()
 * collects the output and gives the child up, so it can be called once and comes last; without it
 * the destructor kills and reaps the child.
 */
#include "process.h"

#include <gio/gunixinputstream.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zelaudio::cli_test {

Process::Process(const std::vector<std::string> &argv, const Environment &env,
                 const std::string &cwd, int stderr_fd) {
  // With a caller's descriptor there is no standard error pipe, and Outcome::err stays empty.
  const auto flags = static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE |
      (stderr_fd < 0 ? G_SUBPROCESS_FLAGS_STDERR_PIPE : G_SUBPROCESS_FLAGS_NONE));
  GSubprocessLauncher *launcher = g_subprocess_launcher_new(flags);
  for (const auto &[name, value] : env)
    g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
  if (!cwd.empty()) g_subprocess_launcher_set_cwd(launcher, cwd.c_str());
  if (stderr_fd >= 0) g_subprocess_launcher_take_stderr_fd(launcher, stderr_fd);
  std::vector<const gchar *> args;
  for (const auto &arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  GError *error = nullptr;
  child_ = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
  // Also closes our copy of a descriptor taken over above, so a terminal's reader can see the last
  // writer go.
  g_object_unref(launcher);
  if (child_ == nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot start " + argv.at(0) + ": " + message);
  }
}

Process::~Process() {
  if (child_ == nullptr) return;
  g_subprocess_force_exit(child_);
  g_subprocess_wait(child_, nullptr, nullptr);
  g_object_unref(child_);
}

void Process::send_signal(int signal) {
  g_subprocess_send_signal(child_, signal);
}

int Process::pid() const {
  const gchar *id = g_subprocess_get_identifier(child_);
  // GLib gives no identifier once the child has been reaped, hence 0.
  return id != nullptr ? std::atoi(id) : 0;
}

int Process::stdout_fd() const {
  return g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(g_subprocess_get_stdout_pipe(child_)));
}

Outcome Process::wait(std::chrono::seconds limit) {
  // A watchdog kills a child that hangs, so that a fault ends the test.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool killed = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate covers a child that finishes before this thread starts waiting, when the
    // notification would be missed.
    if (!done.wait_for(lock, limit, [&] { return finished; })) {
      killed = true;
      g_subprocess_force_exit(child_);
    }
  });
  GBytes *out = nullptr;
  GBytes *err = nullptr;
  // Drains both pipes together, so the child can't block on a full one.
  const gboolean communicated =
      g_subprocess_communicate(child_, nullptr, nullptr, &out, &err, nullptr);
  {
    const std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_one();
  // After the join, `killed` can be read without the lock.
  watchdog.join();
  Outcome outcome;
  auto text = [](GBytes *bytes) {
    if (bytes == nullptr) return std::string();
    gsize size = 0;
    const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    std::string copy(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    return copy;
  };
  outcome.out = text(out);
  outcome.err = text(err);
  if (communicated) g_subprocess_wait(child_, nullptr, nullptr);
  // A kill by the watchdog gives -1, not 128 + 9 = 137.
  if (killed || !communicated)
    outcome.status = -1;
  else if (g_subprocess_get_if_exited(child_))
    outcome.status = g_subprocess_get_exit_status(child_);
  else if (g_subprocess_get_if_signaled(child_))
    outcome.status = 128 + g_subprocess_get_term_sig(child_);
  g_object_unref(child_);
  // Leaves the destructor nothing to kill or release.
  child_ = nullptr;
  return outcome;
}

}  // namespace zelaudio::cli_test
