/*
 * Does the blocking-style I/O for one client on a non-blocking socket: each wait goes through
 * ppoll with the stop descriptor beside it, so a daemon that stops interrupts it. read_line
 * collects bytes in buffer_ through receive and keeps what follows a line for the next call,
 * whereas peek_line looks at the socket alone and leaves its bytes there. Deadlines are absolute
 * times on the monotonic clock, so repeated waits do not extend them.
 */
#include "peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zelaudio::mediad {
namespace {

constexpr std::uint64_t kTrickleGapUs = 500;  // between the pieces of a trickled reply

std::uint64_t after_ms(std::uint64_t start_us, int ms) {
  return start_us + static_cast<std::uint64_t>(ms) * 1000;
}

timespec timespec_of(std::uint64_t us) {
  // For example, 1500250 microseconds become 1 second and 500250000 nanoseconds.
  return {static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
}

}  // namespace

std::uint64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// Waits for `events` on the client until `deadline_us` (0: no deadline).
Peer::Wait Peer::wait(short events, std::uint64_t deadline_us) {
  for (;;) {
    pollfd fds[] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    timespec timeout{};
    timespec *limit = nullptr;
    if (deadline_us != 0) {
      const std::uint64_t now = monotonic_us();
      if (now >= deadline_us) return Wait::timeout;
      // Worked out anew on each pass, so a signal that interrupts ppoll does not restart the full
      // time.
      timeout = timespec_of(deadline_us - now);
      limit = &timeout;
    }
    const int rc = ppoll(fds, 2, limit, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Wait::failed;
    // Tested before the client, so stopping wins when both are ready.
    if (fds[1].revents != 0) return Wait::stop;
    // Errors and hang-ups also count as ready; the recv or send that follows then reports them.
    if (fds[0].revents != 0) return Wait::ready;
  }
}

Peer::Read Peer::read_line(std::string &line, std::size_t max, std::uint64_t since_us,
                           std::uint64_t idle_deadline_us) {
  // With `since_us` the line counts as begun and its limit applies at once; otherwise the idle
  // deadline holds until the first byte.
  std::uint64_t deadline = since_us != 0 ? after_ms(since_us, kLineTimeoutMs) : idle_deadline_us;
  bool begun = since_us != 0;
  for (;;) {
    const std::size_t lf = buffer_.find('\n');
    // The line feed counts towards `max`: with 5, "PULL" and its line feed just fit, the feed
    // being at index 4.
    if (lf != std::string::npos && lf < max) {
      line.assign(buffer_, 0, lf);
      buffer_.erase(0, lf + 1);
      return Read::line;
    }
    if (buffer_.size() >= max) return Read::too_long;
    if (!begun && !buffer_.empty()) {
      begun = true;
      // The first byte replaces the idle deadline with the line's own.
      deadline = after_ms(monotonic_us(), kLineTimeoutMs);
    }
    // The room is above zero here because a full buffer has returned already, and it keeps buffer_
    // within `max`.
    if (const auto end = receive(max - buffer_.size(), deadline))
      return *end == Read::timeout && !begun ? Read::idle : *end;
  }
}

// Receives what has arrived, at most `room` bytes; nothing while the line
// may go on.
std::optional<Peer::Read> Peer::receive(std::size_t room, std::uint64_t deadline_us) {
  switch (wait(POLLIN, deadline_us)) {
    case Wait::ready: break;
    case Wait::timeout: return Read::timeout;
    case Wait::stop: return Read::stopped;
    case Wait::failed: return Read::closed;
  }
  char bytes[1024];
  const ssize_t got = recv(fd_, bytes, std::min(sizeof(bytes), room), 0);
  // Nothing to read after all; the caller loops and waits again under the same deadline.
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return std::nullopt;
  if (got <= 0) return Read::closed;
  buffer_.append(bytes, static_cast<std::size_t>(got));
  return std::nullopt;
}

bool Peer::peek_line(std::size_t max) {
  const std::uint64_t deadline = after_ms(monotonic_us(), kLineTimeoutMs);
  std::vector<char> bytes(max);
  for (;;) {
    if (wait(POLLIN, deadline) != Wait::ready) return false;
    const ssize_t got = recv(fd_, bytes.data(), bytes.size(), MSG_PEEK);
    if (got <= 0 && !(got < 0 && errno == EAGAIN)) return false;
    if (got > 0 && std::find(bytes.begin(), bytes.begin() + got, '\n') != bytes.begin() + got)
      return true;
    // `max` bytes are there without a line feed, so more waiting could not show one.
    if (static_cast<std::size_t>(got) == max) return false;
    // Only part of the line is there; wait until more arrives.
    sleep_until(monotonic_us() + 1000);
  }
}

void Peer::skip_line(std::uint64_t since_us) {
  const std::uint64_t deadline = after_ms(since_us, kLineTimeoutMs);
  if (buffer_.find('\n') != std::string::npos) return;
  // The start of the overlong line is dropped; its end is still to come from the socket.
  buffer_.clear();
  for (;;) {
    if (wait(POLLIN, deadline) != Wait::ready) return;
    char bytes[1024];
    const ssize_t got = recv(fd_, bytes, sizeof(bytes), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0 || std::find(bytes, bytes + got, '\n') != bytes + got) return;
  }
}

void Peer::end_sending() {
  shutdown(fd_, SHUT_WR);
}

Peer::Sent Peer::send_all(std::span<const std::uint8_t> bytes, std::size_t piece,
                          std::uint64_t stall_us) {
  while (!bytes.empty()) {
    const std::size_t n = piece > 0 ? std::min(bytes.size(), piece) : bytes.size();
    const ssize_t sent = send(fd_, bytes.data(), n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Sent::failed;
      // The stall time starts afresh whenever the socket is full, so it limits a lack of progress,
      // not the whole write.
      switch (wait(POLLOUT, stall_us != 0 ? monotonic_us() + stall_us : 0)) {
        case Wait::ready: continue;
        case Wait::timeout: return Sent::stalled;
        case Wait::stop:
        case Wait::failed: return Sent::failed;
      }
    }
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
    // No pause follows the last piece: 10 bytes by 4 go out as 4, 4 and 2 with two gaps.
    if (piece > 0 && !bytes.empty() && !sleep_until(monotonic_us() + kTrickleGapUs))
      return Sent::failed;
  }
  return Sent::all;
}

bool Peer::sleep_until(std::uint64_t when_us) {
  for (;;) {
    const std::uint64_t now = monotonic_us();
    if (now >= when_us) return true;
    pollfd stop{stop_fd_, POLLIN, 0};
    const timespec timeout = timespec_of(when_us - now);
    // A timeout or a signal goes round again, and the clock decides whether the time has come.
    if (ppoll(&stop, 1, &timeout, nullptr) > 0) return false;
  }
}

void Peer::hold() {
  char sink[256];
  while (wait(POLLIN, 0) == Wait::ready) {
    // Input is read and dropped so that the client's close, a result of 0, can be noticed.
    const ssize_t got = recv(fd_, sink, sizeof(sink), 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

}  // namespace zelaudio::mediad
