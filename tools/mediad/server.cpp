// How the daemon runs. The main thread owns the listening socket: it polls
// that socket and the signalfd, accepts each connection and hands it to a
// thread of its own, which owns the connection's socket and serves it to the
// end (connection.cpp); threads share nothing but the read-only options.
// The stop eventfd is written once, when SIGINT or SIGTERM arrives; every
// connection thread polls it beside its socket, so all of them end within
// one wait. The reaper runs on every pass of the accept loop (at least once a
// second): it joins the threads whose connection has ended, so that finished
// threads never pile up; at the stop the main thread joins the rest.
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "connection.h"
#include "exit_status.h"
#include "log.h"
#include "unique_fd.h"

namespace zelaudio::mediad {
namespace {

using Fd = tools::UniqueFd;

std::string errno_text() {
  return strerror(errno);
}

bool make_parents(const std::string &path, std::string &error) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "cannot create " + dir + ": " + errno_text();
      return false;
    }
  }
  return true;
}

bool fill_address(const std::string &path, sockaddr_un &address, std::string &error) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    error = "socket path too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Removes a socket file that no daemon answers on; refuses to touch
// anything else.
bool clear_stale_socket(const std::string &path, const sockaddr_un &address, std::string &error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return errno == ENOENT || (error = path + ": " + errno_text(), false);
  if (!S_ISSOCK(st.st_mode)) {
    error = path + " exists and is not a socket";
    return false;
  }
  Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe &&
      connect(probe.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) {
    error = "another daemon answers on " + path;
    return false;
  }
  if (unlink(path.c_str()) != 0) {
    error = "cannot remove the stale socket " + path + ": " + errno_text();
    return false;
  }
  log(LogLevel::info, "removed a stale socket at ", path);
  return true;
}

Fd listen_on(const Options &o, std::string &error) {
  sockaddr_un address{};
  if (!fill_address(o.socket_path, address, error) || !make_parents(o.socket_path, error) ||
      !clear_stale_socket(o.socket_path, address, error))
    return Fd();
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    error = "cannot create a socket: " + errno_text();
    return Fd();
  }
  // Nobody may connect before the mode is set: bind under a closed umask.
  const mode_t old_mask = umask(0077);
  const int bound = bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address));
  const int bind_errno = errno;
  umask(old_mask);
  if (bound != 0) {
    error = "cannot bind " + o.socket_path + ": " + strerror(bind_errno);
    return Fd();
  }
  if (chmod(o.socket_path.c_str(), o.socket_mode) != 0 || listen(fd.get(), SOMAXCONN) != 0) {
    error = "cannot listen on " + o.socket_path + ": " + errno_text();
    unlink(o.socket_path.c_str());
    return Fd();
  }
  return fd;
}

// The thread that serves one connection.
struct Client {
  std::atomic<bool> done{false};
  std::thread thread;
};

class Clients {
 public:
  Clients(const Options &options, int stop_fd) : options_(options), stop_fd_(stop_fd) {}
  ~Clients() { join_all(); }

  void add(Fd fd) {
    reap();
    if (clients_.size() >= static_cast<std::size_t>(options_.max_clients)) {
      log(LogLevel::warning, "more than ", options_.max_clients, " clients; closing a new one");
      return;
    }
    auto client = std::make_unique<Client>();
    Client *c = client.get();
    const std::uint64_t id = ++next_id_;
    log(LogLevel::debug, "client ", id, ": connected");
    // The thread owns the socket, so the client sees the end at once.
    c->thread = std::thread([this, c, id, socket = std::move(fd)]() mutable {
      serve_connection(socket.get(), options_, stop_fd_, id);
      socket = Fd();
      log(LogLevel::debug, "client ", id, ": done");
      c->done = true;
    });
    clients_.push_back(std::move(client));
  }

  // Joins the threads whose connection has ended.
  void reap() {
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void join_all() {
    for (auto &client : clients_) client->thread.join();
    clients_.clear();
  }

 private:
  const Options &options_;
  int stop_fd_;
  std::list<std::unique_ptr<Client>> clients_;
  std::uint64_t next_id_ = 0;
};

// Removes the socket file only while it is still the one this daemon made.
void remove_socket(const std::string &path, const struct stat &ours) {
  struct stat now {};
  if (lstat(path.c_str(), &now) == 0 && now.st_ino == ours.st_ino && now.st_dev == ours.st_dev)
    unlink(path.c_str());
}

}  // namespace

int run_server(const Options &options, int signal_fd) {
  std::string error;
  Fd listener = listen_on(options, error);
  if (!listener) {
    log(LogLevel::error, error);
    return kExitCannotServe;
  }
  struct stat ours {};
  lstat(options.socket_path.c_str(), &ours);
  Fd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  log(LogLevel::info, "listening on ", options.socket_path, options.fast ? " (fast)" : "");
  {
    Clients clients(options, stop.get());
    constexpr int kReapIntervalMs = 1000;
    for (;;) {
      pollfd fds[] = {{listener.get(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
      const int rc = poll(fds, 2, kReapIntervalMs);
      if (rc < 0 && errno != EINTR) {
        log(LogLevel::error, "poll failed: ", errno_text());
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents != 0) {
        Fd fd(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd)
          clients.add(std::move(fd));
        else if (errno == EMFILE || errno == ENFILE)
          log(LogLevel::warning, "cannot accept: ", errno_text());
      }
      clients.reap();
    }
    log(LogLevel::info, "stopping");
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = write(stop.get(), &one, sizeof(one));
  }
  remove_socket(options.socket_path, ours);
  return kExitStopped;
}

}  // namespace zelaudio::mediad
