/*
 * Decides what to answer to each line of one connection, without touching a socket: a Reply
 * carries the bytes, what to do next and a note. The first line must open a stream; after that
 * PULL yields frames until CLOSE, an error, a fault or the end of the input moves the session to
 * `ended`. Injected faults are consulted at each of these steps through faults_.
 */
#include "protocol_session.h"

#include "frame_header.h"

namespace zelaudio::mediad {

Reply ProtocolSession::on_line(std::string_view line, std::uint64_t now_us) {
  switch (state_) {
    case State::awaiting_open: return open(line, now_us);
    case State::streaming: return command(line);
    case State::ended: break;
  }
  // Any line after the end gets no bytes, just another request to close.
  return end("");
}

Reply ProtocolSession::on_overlong_line() {
  // Once streaming there is no error reply to send, so the connection is closed; before that the
  // client gets an acknowledgement that carries the refusal.
  if (state_ != State::awaiting_open)
    return end("a command longer than " + std::to_string(kMaxCommandLine - 1) + " bytes, closing");
  return refuse(Refusal{RefusalKind::syntax,
                        "an OPEN line longer than " + std::to_string(kMaxOpenLine) + " bytes"});
}

Reply ProtocolSession::open(std::string_view line, std::uint64_t now_us) {
  switch (faults_.before_ack()) {
    case FaultPlan::BeforeAck::stall:
      state_ = State::ended;
      return Reply{.then = Reply::Then::hold};
    case FaultPlan::BeforeAck::refuse:
      return refuse(Refusal{RefusalKind::refused, "refusing every open"});
    case FaultPlan::BeforeAck::answer:
    case FaultPlan::BeforeAck::reset: break;  // a reset happens before any line is read
  }
  OpenResult result = parse_open_line(line);
  if (const auto *refusal = std::get_if<Refusal>(&result)) return refuse(*refusal);
  const auto &request = std::get<OpenRequest>(result);
  std::string error;
  stream_ = opener_(request, error);
  // No stream means the input could not be opened; the opener's reason goes into the note, while
  // the client gets the code for an input refusal.
  if (!stream_) return refuse(Refusal{RefusalKind::input, error});

  const auto ack = accept_ack();
  out_.assign(ack.begin(),
              ack.begin() + static_cast<std::ptrdiff_t>(faults_.ack_length(ack.size())));
  // The base for all timestamps, so frame 0 is stamped with exactly this time.
  start_us_ = now_us;
  const bool whole = out_.size() == ack.size();
  // A shortened acknowledgement, or a fault that closes after 0 frames, ends the session before
  // any PULL.
  state_ = whole && !faults_.closes_after(0) ? State::streaming : State::ended;
  if (!whole) return Reply{.bytes = out_, .then = Reply::Then::close};
  return Reply{.bytes = out_,
               .then = streaming() ? Reply::Then::read : Reply::Then::close,
               .note = "streaming " + std::string(wire_name(request.codec)) + " at " +
                       std::to_string(request.sample_rate) + " Hz, " +
                       std::to_string(request.bit_rate) + " bit/s"};
}

Reply ProtocolSession::refuse(const Refusal &refusal) {
  const auto ack = refusal_ack(refusal.kind);
  out_.assign(ack.begin(), ack.end());
  state_ = State::ended;
  return Reply{.bytes = out_, .then = Reply::Then::close, .note = "refused: " + refusal.reason};
}

Reply ProtocolSession::command(std::string_view line) {
  if (line == "PULL") return pull();
  if (line == "CLOSE") return end("");
  return end("unknown command, closing");
}

Reply ProtocolSession::pull() {
  // Counts every PULL, including those answered with an empty frame, while frames_ counts frames
  // with audio.
  ++pulls_;
  switch (faults_.on_pull(pulls_)) {
    case FaultPlan::OnPull::stall: state_ = State::ended; return Reply{.then = Reply::Then::hold};
    // The stream is not read and frames_ stays put, so the next real frame has the same sequence
    // number and timestamp.
    case FaultPlan::OnPull::empty: return frame(0, true);
    case FaultPlan::OnPull::serve: break;
  }
  if (!stream_->next_frame(payload_)) return end("the input has ended, closing");
  const bool cut = faults_.cuts_payload(frames_);
  // Tested before frames_ grows, so it sees the number of good frames already sent. Of 161 bytes,
  // 80 would go out under a header that announces 161.
  Reply reply = frame(cut ? payload_.size() / 2 : payload_.size(), false);
  // A frame is due when its last sample would have been captured, which is the start time of the
  // next frame.
  if (paced_) reply.due_us = timestamp(frames_ + 1);
  ++frames_;
  // Tested after the count has grown, so the frame being sent is included.
  if (cut || faults_.closes_after(frames_)) {
    state_ = State::ended;
    reply.then = Reply::Then::close;
  }
  return reply;
}

// The header announcing the whole payload (none when `empty`), then
// `payload_bytes_sent` bytes of it.
Reply ProtocolSession::frame(std::size_t payload_bytes_sent, bool empty) {
  const std::size_t size = empty ? 0 : payload_.size();
  const auto header = encode_header({
      .payload_size = static_cast<std::uint32_t>(size),
      .sequence = static_cast<std::uint32_t>(frames_),
      .timestamp_us = timestamp(frames_),
      .samples = static_cast<std::uint32_t>(size == 0 ? 0 : stream_->frame_samples()),
      .encoding_rate = static_cast<std::uint32_t>(stream_->encoding_rate()),
  });
  out_.assign(header.begin(), header.end());
  if (!empty)
    out_.insert(out_.end(), payload_.begin(),
                payload_.begin() + static_cast<std::ptrdiff_t>(payload_bytes_sent));
  return Reply{.bytes = out_};
}

Reply ProtocolSession::end(std::string note) {
  state_ = State::ended;
  return Reply{.then = Reply::Then::close, .note = std::move(note)};
}

// Capture time of frame `index`: computed from the start, so that rounding
// never accumulates.
std::uint64_t ProtocolSession::timestamp(std::uint64_t index) const {
  // Multiplies before dividing: at 1024 samples and 44100 Hz frame 3 starts 69659 microseconds in,
  // while adding up three rounded durations of 23219 would give 69657.
  return start_us_ + index * static_cast<std::uint64_t>(stream_->frame_samples()) * 1'000'000 /
                         static_cast<std::uint64_t>(stream_->encoding_rate());
}

}  // namespace zelaudio::mediad
