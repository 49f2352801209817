// The socket I/O of one client connection: waiting with the daemon's stop
// descriptor beside it, reading lines under their limits, and writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zelaudio::mediad {

// How long a client may take to finish a line once the connection or the
// line began.
inline constexpr int kLineTimeoutMs = 5000;

// Microseconds on CLOCK_MONOTONIC.
std::uint64_t monotonic_us();

class Peer {
 public:
  // `fd` is the connected, non-blocking socket (the caller closes it);
  // `stop_fd` becomes readable when the daemon stops.
  Peer(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  enum class Read {
    line,      // a whole line arrived
    too_long,  // the limit was reached without a line feed
    closed,    // the client closed or the connection failed
    timeout,   // the line, once begun, did not end in time
    idle,      // no line began by the idle deadline
    stopped,   // the daemon stops
  };

  // Reads the next line into `line`, without its line feed, taking at most
  // `max` bytes with the line feed. The line must be whole within
  // kLineTimeoutMs of `since_us` when that is given (not 0), otherwise within
  // kLineTimeoutMs of its first byte; and it must begin by `idle_deadline_us`
  // when that is given.
  Read read_line(std::string &line, std::size_t max, std::uint64_t since_us,
                 std::uint64_t idle_deadline_us = 0);

  // Waits until a whole line has arrived, leaving it unread; false when
  // none came in time.
  bool peek_line(std::size_t max);

  // Reads and drops bytes up to the end of the current line, for at most
  // kLineTimeoutMs from `since_us`, so that closing afterwards does not
  // reset the connection under a reply.
  void skip_line(std::uint64_t since_us);

  // Ends what the daemon sends: the client sees the end at once, while the
  // daemon may still read.
  void end_sending();

  enum class Sent {
    all,      // every byte went out
    failed,   // the client went or the daemon stops
    stalled,  // the client took nothing for `stall_us`
  };

  // Writes all of `bytes`, `piece` bytes at a time about half a millisecond
  // apart (0: all at once). A client that takes no byte for `stall_us`
  // (0: however long) stalls the write.
  Sent send_all(std::span<const std::uint8_t> bytes, std::size_t piece, std::uint64_t stall_us = 0);

  // Sleeps until `when_us`; false when the daemon stops first.
  bool sleep_until(std::uint64_t when_us);

  // Keeps the connection open without answering, until the client goes or
  // the daemon stops.
  void hold();

 private:
  enum class Wait { ready, stop, timeout, failed };
  Wait wait(short events, std::uint64_t deadline_us);
  std::optional<Read> receive(std::size_t room, std::uint64_t deadline_us);

  int fd_;
  int stop_fd_;
  std::string buffer_;  // received bytes not yet taken; never above one line's limit
};

}  // namespace zelaudio::mediad
