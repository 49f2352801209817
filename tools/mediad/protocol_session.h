// One client's side of the protocol as a state machine: a line in, the bytes
// to send back and what to do next out. Pure code without I/O or a clock of
// its own, so that tests and a fuzzer can drive it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fault_plan.h"
#include "open_params.h"

namespace zelaudio::mediad {

// Longest command line after the acknowledgement, line feed included;
// "PULL\n" and "CLOSE\n" need far less.
inline constexpr std::size_t kMaxCommandLine = 64;

// The frames of one open stream.
class FrameMaker {
 public:
  virtual ~FrameMaker() = default;
  // Writes the next payload into `out`; false when the input has ended.
  virtual bool next_frame(std::vector<std::uint8_t> &out) = 0;
  // Samples of audio in each frame, at the encoding rate.
  virtual int frame_samples() const = 0;
  // The rate the audio is encoded at.
  virtual int encoding_rate() const = 0;
};

// Sets up the frames of a valid request, or gives null and a one-line reason.
using StreamOpener =
    std::function<std::unique_ptr<FrameMaker>(const OpenRequest &, std::string &error)>;

struct Reply {
  // After the bytes: read the next line, close the connection, or keep it
  // open without ever answering.
  enum class Then { read, close, hold };
  std::span<const std::uint8_t> bytes{};  // valid until the session's next call
  std::uint64_t due_us = 0;               // not before this time (CLOCK_MONOTONIC); 0: at once
  Then then = Then::read;
  std::string note{};  // one line for the log, or empty
};

class ProtocolSession {
 public:
  // `paced`: each frame is due when its audio would have been captured.
  ProtocolSession(StreamOpener opener, const FaultPlan &faults, bool paced)
      : opener_(std::move(opener)), faults_(faults), paced_(paced) {}

  // Whether the OPEN was acknowledged and the stream has not ended.
  bool streaming() const { return state_ == State::streaming; }

  // Answers one line, without its line feed, that arrived at `now_us`.
  Reply on_line(std::string_view line, std::uint64_t now_us);

  // Answers a line that went past its limit (kMaxOpenLine for OPEN,
  // kMaxCommandLine after it) without a line feed.
  Reply on_overlong_line();

 private:
  enum class State { awaiting_open, streaming, ended };

  Reply open(std::string_view line, std::uint64_t now_us);
  Reply refuse(const Refusal &refusal);
  Reply command(std::string_view line);
  Reply pull();
  Reply frame(std::size_t payload_bytes_sent, bool empty);
  Reply end(std::string note);
  std::uint64_t timestamp(std::uint64_t index) const;

  StreamOpener opener_;
  const FaultPlan &faults_;
  bool paced_;
  State state_ = State::awaiting_open;
  std::unique_ptr<FrameMaker> stream_;
  std::uint64_t start_us_ = 0;  // the time of the OPEN, the first frame's timestamp
  std::uint64_t frames_ = 0;    // frames with audio sent so far
  std::uint64_t pulls_ = 0;
  std::vector<std::uint8_t> payload_;
  std::vector<std::uint8_t> out_;  // the bytes of the last reply
};

}  // namespace zelaudio::mediad
