/*
 * Plays one scripted conversation with a client on a background thread. The constructor binds the
 * socket and starts serve(), which accepts a single connection and hands it to converse();
 * receive() records what the client sends. A pipe cuts waits short: the byte written to it is
 * never read, so each later wait_readable() sees it too. The thread writes the results without a
 * lock, so read them only after transcript() or stop_and_check_connected() has joined it.
 */
#include "fake_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "device.h"

namespace zelaudio::test {
namespace {

using tools::kDaemonSocketPath;
constexpr int kPatienceMs = 5000;  // a client that hangs fails the test, not CI

UniqueFd listen_on_daemon_path() {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, kDaemonSocketPath, sizeof(kDaemonSocketPath));
  // A socket file left behind by an earlier listener would make bind() fail with EADDRINUSE.
  unlink(kDaemonSocketPath);
  if (fd.get() < 0 ||
      bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
      listen(fd.get(), 4) != 0)
    return UniqueFd();
  return fd;
}

}  // namespace

std::vector<guint8> FakeDaemon::payload(std::size_t index, std::size_t size) {
  return pattern(size, static_cast<unsigned>(index));
}

FakeDaemon::FakeDaemon(Script script)
    : script_(std::move(script)), listener_(listen_on_daemon_path()) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) {
    stop_read_.reset(fds[0]);
    stop_write_.reset(fds[1]);
  }
  // Started last, because serve() polls the listener and the pipe's read end at once.
  if (listening()) thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  // The thread uses the members, so it must be woken and joined before they are destroyed.
  if (stop_write_.get() >= 0) (void)!write(stop_write_.get(), "x", 1);
  if (thread_.joinable()) thread_.join();
  if (listening()) unlink(kDaemonSocketPath);
}

std::string FakeDaemon::transcript() {
  if (thread_.joinable()) thread_.join();
  return received_;
}

bool FakeDaemon::stop_and_check_connected() {
  if (stop_write_.get() >= 0) (void)!write(stop_write_.get(), "x", 1);
  if (thread_.joinable()) thread_.join();
  // When a client and the stop byte are both pending, wait_readable() lets the stop win and
  // nothing is accepted. The client then sits in the backlog, where this poll without a timeout
  // finds it.
  pollfd pending = {listener_.get(), POLLIN, 0};
  return accepted_ || (listening() && poll(&pending, 1, 0) > 0);
}

// Readable within the patience, and not told to stop.
bool FakeDaemon::wait_readable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
  // Any event on fd counts, not just POLLIN: after a hangup or an error the following recv()
  // reports what happened.
  return poll(fds, 2, kPatienceMs) > 0 && (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
}

void FakeDaemon::serve() {
  if (!wait_readable(listener_.get())) return;
  UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (connection.get() < 0) return;
  accepted_ = true;
  converse(connection.get());
}

// Receives count bytes into the transcript; false when the client closed.
bool FakeDaemon::receive(int connection, std::size_t count) {
  while (count > 0) {
    char chunk[64];
    if (!wait_readable(connection)) return false;
    const ssize_t n = recv(connection, chunk, std::min(count, sizeof(chunk)), 0);
    if (n <= 0) {
      // Only an orderly end of stream counts as closed by the client; a failed recv() leaves the
      // flag false.
      client_closed_ = n == 0;
      return false;
    }
    received_.append(chunk, static_cast<std::size_t>(n));
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool FakeDaemon::receive_line(int connection) {
  do {
    // One byte at a time, so that nothing after the line feed is taken from the PULL that follows.
    if (!receive(connection, 1)) return false;
  } while (received_.back() != '\n');
  return true;
}

void FakeDaemon::receive_until_closed(int connection) {
  while (receive(connection, 64)) {
  }
}

void FakeDaemon::converse(int connection) {
  if (script_.ack == Ack::kReset) {
    // The OPEN line stays unread in our queue, so closing resets the client.
    if (wait_readable(connection)) write_all(connection, "OK", 2);
    return;
  }
  if (!receive_line(connection)) return;
  std::array<guint8, 16> ack{};
  memcpy(ack.data(), script_.ack == Ack::kNo ? "NO" : "OK", 2);
  memcpy(ack.data() + 2, script_.ack_tail.data(), script_.ack_tail.size());
  if (!write_all(connection, ack.data(), script_.ack == Ack::kShort ? 10 : ack.size())) return;
  if (script_.ack == Ack::kShort) return;
  if (script_.ack == Ack::kNo) return receive_until_closed(connection);

  for (std::size_t i = 0; i < script_.replies.size(); ++i) {
    const Reply &reply = script_.replies[i];
    if (reply.kind == Reply::Kind::kCloseAtOnce) return;
    if (!receive(connection, 5)) return;  // the PULL
    if (reply.kind == Reply::Kind::kCloseAfterPull) return;
    const auto header = frame_header(reply.size, reply.timestamp);
    if (reply.kind == Reply::Kind::kHeaderCutShort) {
      write_all(connection, header.data(), std::min<std::size_t>(reply.sent, header.size()));
      return;
    }
    // For kCutShort the header still announces the full size: cut_short(100, 40) promises 100
    // bytes and sends 40.
    const auto body = payload(i, reply.kind == Reply::Kind::kCutShort ? reply.sent : reply.size);
    if (!write_all(connection, header.data(), header.size()) ||
        !write_all(connection, body.data(), body.size()))
      return;
    if (reply.kind == Reply::Kind::kCutShort) return;
  }
  receive_until_closed(connection);
}

}  // namespace zelaudio::test
