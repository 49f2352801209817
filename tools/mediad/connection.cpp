/*
 * Serves one client from its OPEN line to the end of its stream. The handshake reads that line,
 * sets up the encoder and the input and sends an ack; the stream loop then answers PULL lines with
 * a header and a frame, so it relies on the handshake having succeeded. One Peer does the socket
 * work for both phases and keeps received bytes between them, so commands sent along with OPEN are
 * not lost. Its waits also watch the stop descriptor, and the options' faults alter the course at
 * set points.
 */
#include "connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoder.h"
#include "log.h"
#include "open_params.h"
#include "source.h"
#include "wire.h"

namespace zelaudio::mediad {
namespace {

constexpr int kLineTimeoutMs = 5000;     // to finish a line once the connection or line began
constexpr std::size_t kMaxCommand = 64;  // "PULL\n" and "CLOSE\n" need far less
constexpr auto kTrickleGapNs = 500'000;  // between the pieces of a trickled reply

enum class Wait { ready, stop, timeout, failed };

std::uint64_t deadline_after(int ms) {
  return monotonic_us() + static_cast<std::uint64_t>(ms) * 1000;
}

class Peer {
 public:
  Peer(int fd, int stop_fd, std::uint64_t id) : fd_(fd), stop_fd_(stop_fd), id_(id) {}

  // Waits for `events` on the client until `deadline_us` (0: no deadline).
  Wait wait(short events, std::uint64_t deadline_us) {
    // Each round works out the time left anew, so signals cannot stretch the deadline. A ppoll
    // that times out sets no revents and comes back here, where the deadline check returns.
    for (;;) {
      pollfd fds[] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
      timespec timeout{};
      timespec *limit = nullptr;
      if (deadline_us != 0) {
        const std::uint64_t now = monotonic_us();
        if (now >= deadline_us) return Wait::timeout;
        const std::uint64_t left = deadline_us - now;
        timeout = {static_cast<time_t>(left / 1'000'000),
                   static_cast<long>(left % 1'000'000) * 1000};
        limit = &timeout;
      }
      const int rc = ppoll(fds, 2, limit, nullptr);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Wait::failed;
      // Stop is looked at first, so that a client that keeps sending cannot hold up the daemon's
      // end.
      if (fds[1].revents != 0) return Wait::stop;
      if (fds[0].revents != 0) return Wait::ready;
    }
  }

  // Sleeps until `when_us`; false when the daemon stops first.
  bool sleep_until(std::uint64_t when_us) {
    for (;;) {
      const std::uint64_t now = monotonic_us();
      if (now >= when_us) return true;
      const std::uint64_t left = when_us - now;
      pollfd stop{stop_fd_, POLLIN, 0};
      const timespec timeout{static_cast<time_t>(left / 1'000'000),
                             static_cast<long>(left % 1'000'000) * 1000};
      // Only the stop descriptor is polled, so a result above 0 means stop; a timeout or a signal
      // goes round to check the clock again.
      if (ppoll(&stop, 1, &timeout, nullptr) > 0) return false;
    }
  }

  // The next line without its line feed; nothing when the client closes,
  // fails, stops or sends more than `max` bytes without a line feed.
  // With `open_line`, the whole line must come within the time limit;
  // otherwise the limit starts with the line's first byte.
  std::optional<std::string> read_line(std::size_t max, bool open_line) {
    std::uint64_t deadline = open_line ? deadline_after(kLineTimeoutMs) : 0;
    for (;;) {
      const std::size_t lf = buffer_.find('\n');
      // The limit counts the line feed: with a `max` of 64, a line of 63 bytes passes, and 64
      // bytes without a line feed are refused.
      if (lf != std::string::npos && lf < max) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return line;
      }
      // This check also keeps the room that receive computes above zero; a recv of zero bytes
      // would look like a closed connection.
      if (buffer_.size() >= max)
        return give_up("a line longer than " + std::to_string(max - 1) + " bytes");
      if (deadline == 0 && !buffer_.empty()) deadline = deadline_after(kLineTimeoutMs);
      if (!receive(max, deadline)) return std::nullopt;
    }
  }

  // Waits until a whole line has arrived, leaving it unread.
  bool peek_line(std::size_t max) {
    const std::uint64_t deadline = deadline_after(kLineTimeoutMs);
    std::vector<char> bytes(max);
    for (;;) {
      if (wait(POLLIN, deadline) != Wait::ready) return false;
      // Peeking leaves the bytes in the socket, where the reset at closing needs them, so each
      // round sees the line from its start.
      const ssize_t got = recv(fd_, bytes.data(), bytes.size(), MSG_PEEK);
      if (got <= 0 && !(got < 0 && errno == EAGAIN)) return false;
      if (got > 0 && std::find(bytes.begin(), bytes.begin() + got, '\n') != bytes.begin() + got)
        return true;
      // A full buffer without a line feed is a line too long to wait for. After EAGAIN `got` is
      // -1, which the cast turns into a value far above `max`, so the loop goes on.
      if (static_cast<std::size_t>(got) == max) return false;
      // Only part of the line is there; wait until more arrives.
      sleep_until(monotonic_us() + 1000);
    }
  }

  // Writes all of `bytes`, `piece` bytes at a time when trickling (0: all at once).
  bool send_all(std::span<const std::uint8_t> bytes, int piece) {
    while (!bytes.empty()) {
      // With 100 bytes and a `piece` of 40, the sends are of 40, 40 and 20 bytes, with a pause of
      // 500 us after the first two.
      const std::size_t n =
          piece > 0 ? std::min(bytes.size(), static_cast<std::size_t>(piece)) : bytes.size();
      // MSG_NOSIGNAL turns a client that has gone into an error here; SIGPIPE would by default end
      // the whole process.
      const ssize_t sent = send(fd_, bytes.data(), n, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN || wait(POLLOUT, 0) != Wait::ready) return false;
        continue;
      }
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      if (piece > 0 && !bytes.empty() && !sleep_until(monotonic_us() + kTrickleGapNs / 1000))
        return false;
    }
    return true;
  }

  // Keeps the connection open without answering, until the client goes or
  // the daemon stops.
  void hold() {
    char sink[256];
    // What arrives is read and dropped, since unread bytes would keep ppoll returning at once and
    // hide the client's close behind them.
    while (wait(POLLIN, 0) == Wait::ready) {
      const ssize_t got = recv(fd_, sink, sizeof(sink), 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }

  std::uint64_t id() const { return id_; }

 private:
  std::optional<std::string> give_up(const std::string &why) {
    log(LogLevel::info, "client ", id_, ": ", why);
    return std::nullopt;
  }

  // True sends read_line round again, even when no bytes were added; false gives the line up after
  // a close, an error, a timeout or a stop.
  bool receive(std::size_t max, std::uint64_t deadline) {
    const Wait w = wait(POLLIN, deadline);
    if (w == Wait::timeout) log(LogLevel::info, "client ", id_, ": no line feed in time");
    if (w != Wait::ready) return false;
    char bytes[1024];
    const std::size_t room = std::min(sizeof(bytes), max - buffer_.size());
    const ssize_t got = recv(fd_, bytes, room, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (got <= 0) return false;
    buffer_.append(bytes, static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  int stop_fd_;
  std::uint64_t id_;
  std::string buffer_;  // received bytes not yet taken; never above one line's limit
};

// Timestamps and real-time pacing of one stream.
class FrameClock {
 public:
  FrameClock(std::uint64_t start_us, int frame_samples, int rate)
      : start_us_(start_us), frame_samples_(frame_samples), rate_(rate) {}

  // Capture time of frame `index`: computed from the start, so that
  // rounding never accumulates.
  std::uint64_t timestamp(std::uint64_t index) const {
    // Multiplying before dividing keeps the fraction: with 1024 samples at 48000 Hz, frame 3 is at
    // 64,000 us, where adding a rounded 21,333 us three times would give 63,999.
    return start_us_ + index * static_cast<std::uint64_t>(frame_samples_) * 1'000'000 /
                           static_cast<std::uint64_t>(rate_);
  }

 private:
  std::uint64_t start_us_;
  int frame_samples_;
  int rate_;
};

// Refers to the options and the faults inside them, so the options must outlive it. The encoder
// and the input are null until the handshake creates them.
class Session {
 public:
  Session(int fd, const Options &options, int stop_fd, std::uint64_t id)
      : peer_(fd, stop_fd, id), options_(options), faults_(options.faults) {}

  void run() {
    std::optional<OpenRequest> request = handshake();
    if (!request) return;
    stream(*request);
  }

 private:
  // Reads and answers OPEN; the request when the stream is set up.
  std::optional<OpenRequest> handshake() {
    if (faults_.reset_ack) {
      // Closing with the line still unread makes the kernel reset the connection.
      if (peer_.peek_line(kMaxOpenLine + 1)) log(LogLevel::info, "client ", peer_.id(), ": reset");
      return std::nullopt;
    }
    const std::optional<std::string> line = peer_.read_line(kMaxOpenLine, true);
    if (!line) return refuse_silently();
    if (faults_.stall == StallPoint::open) {
      peer_.hold();
      return std::nullopt;
    }
    OpenResult result = faults_.refuse
                            ? OpenResult(Refusal{RefusalKind::refused, "refusing every open"})
                            : parse_open_line(*line);
    if (auto *request = std::get_if<OpenRequest>(&result)) {
      std::string error;
      encoder_ = make_encoder(*request, options_, error);
      if (encoder_) source_ = open_source(options_, encoder_->encoding_rate(), error);
      // The input is null when either step failed, so one test covers both. Assigning the refusal
      // destroys the OpenRequest, so `request` must not be used after it.
      if (!source_) result = Refusal{RefusalKind::input, error};
    }
    if (auto *refusal = std::get_if<Refusal>(&result)) {
      log(LogLevel::info, "client ", peer_.id(), ": refused: ", refusal->reason);
      const auto ack = refusal_ack(refusal->kind);
      send_bytes(std::span(reinterpret_cast<const std::uint8_t *>(ack.data()), ack.size()));
      return std::nullopt;
    }
    const auto ack = accept_ack();
    // A negative short_ack sends the whole ack; a count below the ack's size sends just that many
    // bytes and ends the connection without a stream.
    const std::size_t ack_bytes =
        faults_.short_ack >= 0 ? static_cast<std::size_t>(faults_.short_ack) : ack.size();
    if (!send_bytes(std::span(reinterpret_cast<const std::uint8_t *>(ack.data()), ack_bytes)) ||
        ack_bytes < ack.size())
      return std::nullopt;
    const auto &r = std::get<OpenRequest>(result);
    log(LogLevel::info, "client ", peer_.id(), ": streaming ", wire_name(r.codec), " at ",
        r.sample_rate, " Hz, ", r.bit_rate, " bit/s");
    return r;
  }

  std::optional<OpenRequest> refuse_silently() {
    log(LogLevel::debug, "client ", peer_.id(), ": closed before a whole OPEN line");
    return std::nullopt;
  }

  bool send_bytes(std::span<const std::uint8_t> bytes) {
    return peer_.send_all(bytes, faults_.trickle);
  }

  void stream(const OpenRequest &) {
    const FrameClock clock(monotonic_us(), encoder_->frame_samples(), encoder_->encoding_rate());
    std::uint64_t frames = 0;
    std::uint64_t pulls = 0;
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> reply;
    // 0 closes straight after the ack; a positive count is checked after each frame sent, and a
    // negative one has no effect.
    if (faults_.close_after == 0) return;
    for (;;) {
      const std::optional<std::string> command = peer_.read_line(kMaxCommand, false);
      if (!command || *command == "CLOSE") return;
      if (*command != "PULL") {
        log(LogLevel::info, "client ", peer_.id(), ": unknown command, closing");
        return;
      }
      ++pulls;
      if (faults_.stall == StallPoint::pull) return peer_.hold();
      // With empty_every at 3, PULLs 3, 6 and 9 get a header without payload. Neither the input
      // nor `frames` advances, so the next real frame carries the same sequence number and
      // timestamp.
      if (faults_.empty_every > 0 && pulls % static_cast<std::uint64_t>(faults_.empty_every) == 0) {
        if (!send_frame(reply, {}, frames, clock.timestamp(frames), 0)) return;
        continue;
      }
      if (!encoder_->next_frame(*source_, payload)) {
        log(LogLevel::info, "client ", peer_.id(), ": the input has ended, closing");
        return;
      }
      // A frame is due once its last sample would have been captured, which is the next frame's
      // timestamp: the first 20 ms frame goes out 20 ms after the start. A client that pulls late
      // finds that time past and catches up without waiting.
      if (!options_.fast && !peer_.sleep_until(clock.timestamp(frames + 1))) return;
      const bool cut =
          faults_.cut_payload >= 0 && frames == static_cast<std::uint64_t>(faults_.cut_payload);
      // The cut frame's header still announces the full size: of 80 bytes, 40 follow, and then the
      // connection ends.
      if (!send_frame(reply, payload, frames, clock.timestamp(frames),
                      cut ? payload.size() / 2 : payload.size()) ||
          cut)
        return;
      ++frames;
      if (faults_.close_after > 0 && frames == static_cast<std::uint64_t>(faults_.close_after))
        return;
    }
  }

  // Sends the header announcing all of `payload`, then `send_bytes` bytes of it.
  bool send_frame(std::vector<std::uint8_t> &reply, std::span<const std::uint8_t> payload,
                  std::uint64_t index, std::uint64_t timestamp, std::size_t send_bytes_count) {
    // The sequence number keeps the low 32 bits of the index, and an empty payload states zero
    // samples.
    const auto header = encode_header({
        .payload_size = static_cast<std::uint32_t>(payload.size()),
        .sequence = static_cast<std::uint32_t>(index),
        .timestamp_us = timestamp,
        .samples = static_cast<std::uint32_t>(payload.empty() ? 0 : encoder_->frame_samples()),
        .encoding_rate = static_cast<std::uint32_t>(encoder_->encoding_rate()),
    });
    reply.assign(header.begin(), header.end());
    reply.insert(reply.end(), payload.begin(),
                 payload.begin() + static_cast<std::ptrdiff_t>(send_bytes_count));
    return send_bytes(reply);
  }

  Peer peer_;
  const Options &options_;
  const Faults &faults_;
  std::unique_ptr<Encoder> encoder_;
  std::unique_ptr<PcmSource> source_;
};

}  // namespace

// Changes to the wall time do not move this clock. Deadlines and frame timestamps both use it,
// which lets the pacing sleep until a timestamp.
std::uint64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

void serve_connection(int fd, const Options &options, int stop_fd, std::uint64_t id) {
  Session(fd, options, stop_fd, id).run();
}

}  // namespace zelaudio::mediad
