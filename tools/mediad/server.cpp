// How the daemon runs. The main thread owns the listening socket: it polls
// that socket and the signalfd, accepts each connection and hands it to a
// thread of its own, which owns the connection's socket and serves it to the
// end (client.cpp); threads share nothing but the read-only options.
// The stop eventfd is written once, when SIGINT, SIGTERM or SIGHUP arrives; every
// connection thread polls it beside its socket, so all of them end within
// one wait. The reaper runs on every pass of the accept loop (at least once a
// second): it joins the threads whose connection has ended, so that finished
// threads never pile up; at the stop the main thread joins the rest.
// The main thread never blocks on a client: connections beyond a user's
// share are refused from the accept loop itself, without a thread, and when
// descriptors or threads run out the connection at hand is closed while
// established streams go on.
#include "server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client.h"
#include "exit_status.h"
#include "log.h"
#include "open_params.h"
#include "peer.h"
#include "unique_fd.h"

namespace zelaudio::mediad {
namespace {

using Fd = tools::UniqueFd;

// "1 connection", "2 connections".
std::string connections(int count) {
  return std::to_string(count) + (count == 1 ? " connection" : " connections");
}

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
  // Without blocking: a daemon whose backlog is full still counts as one.
  Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe &&
      (connect(probe.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0 ||
       errno == EAGAIN)) {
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

// The user at the other end of a connection; -1 when the kernel cannot say.
uid_t peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return static_cast<uid_t>(-1);
  return credentials.uid;
}

// Sends the refusal of a connection the daemon will not serve; false when
// the client is gone.
bool send_busy(int fd) {
  const auto ack = refusal_ack(RefusalKind::busy);
  return send(fd, ack.data(), ack.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ack.size());
}

// Connections refused before a thread serves them. The refusal is written at
// once; the socket stays open until the client has gone or its line time is
// up, so that the client reads the refusal instead of a reset, or of a
// broken pipe while it still sends OPEN.
class Refusals {
 public:
  static constexpr std::size_t kMax = 64;  // beyond, a refused connection is closed at once

  void add(Fd fd) {
    if (!send_busy(fd.get())) return;
    shutdown(fd.get(), SHUT_WR);
    if (waiting_.size() < kMax)
      waiting_.push_back({std::move(fd), monotonic_us() + kLineTimeoutMs * 1000ull});
  }

  // Adds the waiting sockets to a poll set.
  void watch(std::vector<pollfd> &fds) const {
    for (const Waiting &w : waiting_) fds.push_back({w.fd.get(), POLLIN, 0});
  }

  // Drops what the clients sent; closes those that went or took too long.
  void serve(std::span<const pollfd> polled) {
    const std::uint64_t now = monotonic_us();
    std::size_t i = 0;
    std::erase_if(waiting_, [&](const Waiting &w) {
      const bool readable = i < polled.size() && polled[i++].revents != 0;
      if (now >= w.deadline_us) return true;
      if (!readable) return false;
      char sink[256];
      const ssize_t got = recv(w.fd.get(), sink, sizeof sink, 0);
      return got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
    });
  }

 private:
  struct Waiting {
    Fd fd;
    std::uint64_t deadline_us;
  };
  std::vector<Waiting> waiting_;
};

// A refusal that a flood of connections repeats thousands of times a
// second, logged as the descriptor shortage is: in full when it begins, then
// as a count at most once a second while it lasts. A second without one
// ends it, and the next is logged in full again.
class RepeatedLog {
 public:
  static constexpr std::uint64_t kIntervalUs = 1'000'000;

  RepeatedLog(LogLevel level, std::string what) : level_(level), what_(std::move(what)) {}

  // One more; `pieces` say this one in full when it begins a run.
  template <typename... Pieces>
  void note(const Pieces &...pieces) {
    const std::uint64_t now = monotonic_us();
    if (!running_) {
      log(level_, pieces...);
      running_ = true;
      last_us_ = now;
      return;
    }
    ++unlogged_;
    tick(now);
  }

  // Whether a run goes on: false once a second passed without one.
  bool running() const { return running_; }

  // Logs the count not logged yet, as the daemon stops.
  void finish() {
    if (unlogged_ > 0) log_count();
    unlogged_ = 0;
    running_ = false;
  }

  // Logs the count since the last line once a second is over; called on
  // every pass of the accept loop.
  void tick(std::uint64_t now = monotonic_us()) {
    if (!running_ || now - last_us_ < kIntervalUs) return;
    if (unlogged_ > 0)
      log_count();
    else
      running_ = false;
    unlogged_ = 0;
    last_us_ = now;
  }

 private:
  void log_count() const { log(level_, what_, " (", unlogged_, " more since the last line)"); }

  LogLevel level_;
  std::string what_;
  bool running_ = false;
  std::uint64_t unlogged_ = 0;
  std::uint64_t last_us_ = 0;
};

// One connection and the thread that serves it. The socket stays open
// until the thread is joined, so that its number names this connection for
// as long as the entry lives.
struct Client {
  std::atomic<bool> done{false};
  uid_t uid = 0;
  Fd socket;
  std::thread thread;
};

// Whether the client has closed its end altogether; such a connection ends
// as soon as its thread sees it, and no longer counts against its user.
bool hung_up(int fd) {
  pollfd p{fd, 0, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

// Entries of a /proc folder: the process's open descriptors or threads.
int entries_of(const char *folder) {
  int count = 0;
  if (DIR *dir = opendir(folder)) {
    while (const dirent *entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// What the daemon keeps for itself beyond its connections: descriptors for
// the refused connections it lets read their refusal, the spare and a few
// more, and a thread or two.
constexpr int kDescriptorReserve = Refusals::kMax + 8;
constexpr int kThreadReserve = 2;

// How many connections the soft limit `resource` leaves room for, each
// taking one of what `folder` counts; INT_MAX when it sets no limit.
int room_under(int resource, const char *folder, int reserve) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      (resource == RLIMIT_NPROC && geteuid() == 0))  // the kernel holds root to no thread limit
    return std::numeric_limits<int>::max();
  const auto left = static_cast<long long>(limit.rlim_cur) - entries_of(folder) - reserve;
  return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

// A user's share of connections: as given, or else a quarter of
// --max-clients, but no more than half of what the descriptors and threads
// left allow, so that while one user holds its share another is served.
int user_share(const Options &o) {
  if (o.max_clients_per_user > 0) return o.max_clients_per_user;
  const int capacity =
      std::min({o.max_clients, room_under(RLIMIT_NOFILE, "/proc/self/fd", kDescriptorReserve),
                room_under(RLIMIT_NPROC, "/proc/self/task", kThreadReserve)});
  const int share = std::max(1, std::min(o.max_clients / 4, capacity / 2));
  if (share < o.max_clients / 4)
    log(LogLevel::info, "descriptors and threads allow ", capacity,
        " connections at once; a user's share is ", share);
  return share;
}

class Clients {
 public:
  Clients(const Options &options, int stop_fd, Refusals &refusals)
      : options_(options),
        share_(user_share(options)),
        stop_fd_(stop_fd),
        refusals_(refusals),
        over_max_(LogLevel::warning,
                  "more than " + std::to_string(options.max_clients) + " clients; closed new ones"),
        no_thread_(LogLevel::warning, "closed clients, no thread to serve them") {}
  ~Clients() {
    for (RepeatedLog *repeated : {&over_max_, &no_thread_}) repeated->finish();
    for (auto &user : over_share_) user.second.finish();
    join_all();
  }

  void add(Fd fd) {
    reap();
    const std::uint64_t id = ++next_id_;
    if (clients_.size() >= static_cast<std::size_t>(options_.max_clients)) {
      over_max_.note("more than ", options_.max_clients, " clients; closing a new one");
      return;
    }
    const uid_t uid = peer_uid(fd.get());
    if (connections_of(uid) >= share_) {
      over_share(uid).note("client ", id, ": refused: user ", static_cast<long>(uid), " has ",
                           connections(share_), " already");
      refusals_.add(std::move(fd));
      return;
    }
    // Listed first, so that a thread never runs without its entry.
    Client &c = *clients_.emplace_back(std::make_unique<Client>());
    c.uid = uid;
    c.socket = std::move(fd);
    log(LogLevel::debug, "client ", id, ": connected");
    try {
      c.thread = std::thread([this, &c, id] {
        serve_connection(c.socket.get(), options_, stop_fd_, id);
        // The client sees the end now, not when the thread is joined.
        shutdown(c.socket.get(), SHUT_RDWR);
        log(LogLevel::debug, "client ", id, ": done");
        c.done = true;
      });
    } catch (const std::system_error &e) {
      clients_.pop_back();  // closes the socket: the client sees the end
      no_thread_.note("client ", id, ": closed, no thread to serve it: ", e.what());
    }
  }

  // The counts of repeated refusals, once a second. A user whose run of
  // refusals ended is forgotten.
  void tick() {
    for (RepeatedLog *repeated : {&over_max_, &no_thread_}) repeated->tick();
    for (auto user = over_share_.begin(); user != over_share_.end();) {
      user->second.tick();
      user = user->second.running() ? std::next(user) : over_share_.erase(user);
    }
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
  // The log of refusals beyond the share of `uid`, who floods it alone.
  RepeatedLog &over_share(uid_t uid) {
    const std::string what =
        "refused clients: user " + std::to_string(uid) + " has " + connections(share_) + " already";
    return over_share_.try_emplace(uid, LogLevel::info, what).first->second;
  }

  int connections_of(uid_t uid) const {
    return static_cast<int>(std::count_if(clients_.begin(), clients_.end(), [uid](const auto &c) {
      return c->uid == uid && !c->done && !hung_up(c->socket.get());
    }));
  }

  const Options &options_;
  int share_;  // a user's connections at most
  int stop_fd_;
  Refusals &refusals_;
  RepeatedLog over_max_;
  RepeatedLog no_thread_;
  std::map<uid_t, RepeatedLog> over_share_;  // users refused in the last second
  std::list<std::unique_ptr<Client>> clients_;
  std::uint64_t next_id_ = 0;
};

// Accepts connections, and copes with running out of descriptors: a spare
// one is given up to accept the waiting connection, refuse it and close it
// at once, so that its client learns at once and the listener does not stay
// readable; without a spare, or when memory is short, accepting pauses for a
// moment. Either way the condition is logged once, when it begins, and once
// when it ends.
class Acceptor {
 public:
  static constexpr int kPauseMs = 100;

  explicit Acceptor(int listener) : listener_(listener) {}

  // Whether the listener is to be polled now.
  bool accepting() const { return monotonic_us() >= paused_until_us_; }

  // A new connection, or none.
  Fd accept_one() {
    Fd fd(accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd) {
      if (short_) log(LogLevel::warning, "descriptors are free again; accepting");
      short_ = false;
      return fd;
    }
    const bool no_descriptor = errno == EMFILE || errno == ENFILE;
    if (no_descriptor || errno == ENOBUFS || errno == ENOMEM) {
      if (!short_)
        log(LogLevel::warning, no_descriptor ? "out of descriptors (" : "out of memory (",
            errno_text(), "); refusing new connections until some are free");
      short_ = true;
      if (!no_descriptor || !shed()) paused_until_us_ = monotonic_us() + kPauseMs * 1000ull;
    }
    return Fd();
  }

 private:
  // Accepts the waiting connection on the spare descriptor and refuses it;
  // false when there was none to give up or the accept failed all the same.
  bool shed() {
    if (!spare_) {
      spare_ = open_spare();
      return false;
    }
    spare_ = Fd();
    bool refused = false;
    if (Fd excess{accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)}) {
      send_busy(excess.get());
      refused = true;
    }
    spare_ = open_spare();
    return refused;
  }

  static Fd open_spare() { return Fd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

  int listener_;
  Fd spare_ = open_spare();
  bool short_ = false;  // within a shortage of descriptors
  std::uint64_t paused_until_us_ = 0;
};

// Removes the socket file only while it is still the one this daemon made.
void remove_socket(const std::string &path, const struct stat &ours) {
  struct stat now {};
  if (lstat(path.c_str(), &now) == 0 && now.st_ino == ours.st_ino && now.st_dev == ours.st_dev)
    unlink(path.c_str());
}

// Accepts and reaps until a signal arrives or polling fails.
void accept_until_signal(int listener, int signal_fd, Clients &clients, Refusals &refusals) {
  Acceptor acceptor(listener);
  constexpr int kReapIntervalMs = 1000;
  std::vector<pollfd> fds;
  for (;;) {
    const bool accepting = acceptor.accepting();
    fds.assign({{signal_fd, POLLIN, 0}, {accepting ? listener : -1, POLLIN, 0}});
    refusals.watch(fds);
    const int rc = poll(fds.data(), fds.size(), accepting ? kReapIntervalMs : Acceptor::kPauseMs);
    if (rc < 0 && errno != EINTR) {
      log(LogLevel::error, "poll failed: ", errno_text());
      return;
    }
    if (fds[0].revents != 0) return;
    try {
      refusals.serve(std::span(fds).subspan(2));
      if (fds[1].revents != 0)
        if (Fd fd = acceptor.accept_one()) clients.add(std::move(fd));
      clients.reap();
      clients.tick();
    } catch (const std::exception &e) {
      // Nothing that goes wrong with one client may end the others' streams.
      log(LogLevel::error, "a new client could not be served: ", e.what());
    }
  }
}

// Serves until a signal arrives, then stops every client and waits for them.
void serve(const Options &options, int listener, int signal_fd, int stop_fd) {
  Refusals refusals;
  Clients clients(options, stop_fd, refusals);
  accept_until_signal(listener, signal_fd, clients, refusals);
  log(LogLevel::info, "stopping");
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = write(stop_fd, &one, sizeof(one));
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
  if (lstat(options.socket_path.c_str(), &ours) != 0) {
    log(LogLevel::error, "cannot find the socket just made at ", options.socket_path, ": ",
        errno_text());
    return kExitCannotServe;
  }
  Fd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) {
    log(LogLevel::error, "cannot create the descriptor that stops the clients: ", errno_text());
    remove_socket(options.socket_path, ours);
    return kExitCannotServe;
  }
  log(LogLevel::info, "listening on ", options.socket_path, options.fast ? " (fast)" : "");
  serve(options, listener.get(), signal_fd, stop.get());
  remove_socket(options.socket_path, ours);
  return kExitStopped;
}

}  // namespace zelaudio::mediad
