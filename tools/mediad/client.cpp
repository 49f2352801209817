#include "client.h"

#include <memory>
#include <string>
#include <utility>

#include "encoder.h"
#include "fault_plan.h"
#include "log.h"
#include "peer.h"
#include "protocol_session.h"
#include "source.h"

namespace zelaudio::mediad {
namespace {

// The frames of a stream: the daemon's input through the request's encoder.
class EncodedStream final : public FrameMaker {
 public:
  EncodedStream(std::unique_ptr<Encoder> encoder, std::unique_ptr<PcmSource> source)
      : encoder_(std::move(encoder)), source_(std::move(source)) {}
  bool next_frame(std::vector<std::uint8_t> &out) override {
    return encoder_->next_frame(*source_, out);
  }
  int frame_samples() const override { return encoder_->frame_samples(); }
  int encoding_rate() const override { return encoder_->encoding_rate(); }

 private:
  std::unique_ptr<Encoder> encoder_;
  std::unique_ptr<PcmSource> source_;
};

StreamOpener stream_opener(const Options &options) {
  return [&options](const OpenRequest &request, std::string &error) -> std::unique_ptr<FrameMaker> {
    std::unique_ptr<Encoder> encoder = make_encoder(request, options, error);
    if (!encoder) return nullptr;
    std::unique_ptr<PcmSource> source = open_source(options, encoder->encoding_rate(), error);
    if (!source) return nullptr;
    return std::make_unique<EncodedStream>(std::move(encoder), std::move(source));
  };
}

class Connection {
 public:
  Connection(int fd, const Options &options, int stop_fd, std::uint64_t id)
      : peer_(fd, stop_fd),
        faults_(options.faults),
        session_(stream_opener(options), faults_, !options.fast),
        idle_timeout_s_(options.idle_timeout_s),
        id_(id) {}

  void run() {
    if (faults_.before_ack() == FaultPlan::BeforeAck::reset) {
      // Closing with the line still unread makes the kernel reset the connection.
      if (peer_.peek_line(kMaxOpenLine + 1)) note("reset");
      return;
    }
    const std::uint64_t connected = monotonic_us();
    std::string line;
    switch (peer_.read_line(line, kMaxOpenLine, connected)) {
      case Peer::Read::line: break;
      case Peer::Read::too_long:
        // Answered and ended at once, then the rest of the line is read,
        // so that the client gets the refusal rather than a reset or a
        // broken pipe, however much it still sends.
        answer(session_.on_overlong_line());
        peer_.end_sending();
        peer_.skip_line(connected);
        return;
      case Peer::Read::timeout:
      case Peer::Read::idle: return note("no line feed in time");
      case Peer::Read::closed:
        return log(LogLevel::debug, "client ", id_, ": closed before a whole OPEN line");
      case Peer::Read::stopped: return;
    }
    if (!answer(session_.on_line(line, monotonic_us()))) return;
    serve_commands();
  }

 private:
  void serve_commands() {
    for (;;) {
      std::string line;
      switch (peer_.read_line(line, kMaxCommandLine, 0, idle_deadline())) {
        case Peer::Read::line:
          if (!answer(session_.on_line(line, monotonic_us()))) return;
          break;
        case Peer::Read::too_long: answer(session_.on_overlong_line()); return;
        case Peer::Read::timeout: return note("no line feed in time");
        case Peer::Read::idle:
          return note("no PULL for " + std::to_string(idle_timeout_s_) + " s, closing");
        case Peer::Read::closed:
        case Peer::Read::stopped: return;
      }
    }
  }

  // When the stream is closed unless a command begins; 0: never.
  std::uint64_t idle_deadline() const {
    if (idle_timeout_s_ == 0) return 0;
    return monotonic_us() + static_cast<std::uint64_t>(idle_timeout_s_) * 1'000'000;
  }

  // Sends a reply when it is due; true when the next line is to be read.
  bool answer(const Reply &reply) {
    if (!reply.note.empty()) note(reply.note);
    if (reply.due_us != 0 && !peer_.sleep_until(reply.due_us)) return false;
    const std::uint64_t stall_us = static_cast<std::uint64_t>(idle_timeout_s_) * 1'000'000;
    switch (peer_.send_all(reply.bytes, faults_.write_piece(), stall_us)) {
      case Peer::Sent::all: break;
      case Peer::Sent::stalled:
        note("took no byte for " + std::to_string(idle_timeout_s_) + " s, closing");
        return false;
      case Peer::Sent::failed: return false;
    }
    switch (reply.then) {
      case Reply::Then::read: return true;
      case Reply::Then::hold: peer_.hold(); return false;
      case Reply::Then::close: return false;
    }
    return false;
  }

  void note(const std::string &text) { log(LogLevel::info, "client ", id_, ": ", text); }

  Peer peer_;
  FaultPlan faults_;
  ProtocolSession session_;
  int idle_timeout_s_;
  std::uint64_t id_;
};

}  // namespace

void serve_connection(int fd, const Options &options, int stop_fd, std::uint64_t id) {
  Connection(fd, options, stop_fd, id).run();
}

}  // namespace zelaudio::mediad
