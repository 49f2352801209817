// Feeds arbitrary client bytes to the stand-in daemon's protocol session,
// with the faults the input's first bytes pick, and holds every reply to the
// wire's rules.
//
// Input layout: byte 0 picks the faults (bit 0 refuse, bit 1 stall at OPEN,
// bit 2 stall on PULL), byte 1 the zero-size frame period, byte 2 the short
// acknowledgement's length (above 16: off), byte 3 the frame that is cut and
// byte 4 the frame after which the stream closes (0xff: off); the rest are
// client lines split at line feeds, where a line past its limit counts as an
// over-long line.
#include <protocol_session.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace mediad = zelaudio::mediad;

constexpr std::size_t kFaultBytes = 5;
constexpr int kFrames = 8;

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "fuzz_protocol_session: %s\n", what);
  abort();
}

// Frames of a varying size, eight of them, then the end of the input.
class Frames final : public mediad::FrameMaker {
 public:
  bool next_frame(std::vector<std::uint8_t> &out) override {
    if (made_ == kFrames) return false;
    out.assign(static_cast<std::size_t>(made_ * 7 + 1), static_cast<std::uint8_t>(made_));
    ++made_;
    return true;
  }
  int frame_samples() const override { return 1024; }
  int encoding_rate() const override { return 48000; }

 private:
  int made_ = 0;
};

mediad::Faults faults_of(const std::uint8_t *data) {
  mediad::Faults f;
  f.refuse = (data[0] & 1) != 0;
  f.stall = (data[0] & 2) != 0   ? mediad::StallPoint::open
            : (data[0] & 4) != 0 ? mediad::StallPoint::pull
                                 : mediad::StallPoint::none;
  f.empty_every = data[1];
  f.short_ack = data[2] < 16 ? data[2] : -1;
  f.cut_payload = data[3] == 0xff ? -1 : data[3];
  f.close_after = data[4] == 0xff ? -1 : data[4];
  return f;
}

std::uint64_t le(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

// An acknowledgement is at most 16 bytes, "OK" or "ERR <code> <word>" padded
// with NULs, and only "OK" goes on streaming.
void check_ack(const mediad::Reply &reply, bool streaming) {
  const std::string_view text(reinterpret_cast<const char *>(reply.bytes.data()),
                              reply.bytes.size());
  if (text.size() > mediad::kAckSize) fail("an acknowledgement longer than 16 bytes");
  if (text.empty()) return;
  const bool ok = std::string_view("OK").starts_with(text.substr(0, 2));
  const bool refused = std::string_view("ERR ").starts_with(text.substr(0, 4));
  if (!ok && !refused) fail("an acknowledgement that is neither OK nor ERR");
  if (streaming && (!ok || text.size() != mediad::kAckSize))
    fail("streaming after an incomplete or refused acknowledgement");
}

// A frame is its 24-byte header, then at most the payload it announces.
void check_frame(const mediad::Reply &reply, std::uint64_t &sequence) {
  if (reply.bytes.empty()) return;
  if (reply.bytes.size() < 24) fail("a frame shorter than its header");
  const std::uint64_t announced = le(reply.bytes, 0, 4);
  if (reply.bytes.size() - 24 > announced) fail("more payload than announced");
  if (reply.bytes.size() - 24 < announced && reply.then != mediad::Reply::Then::close)
    fail("a cut payload on a connection that stays open");
  const std::uint64_t number = le(reply.bytes, 4, 4);
  if (number != sequence) fail("frame numbers out of order");
  if (announced != 0) sequence = number + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < kFaultBytes) return 0;
  const mediad::Faults faults = faults_of(data);
  const mediad::FaultPlan plan(faults);
  mediad::ProtocolSession session(
      [](const mediad::OpenRequest &, std::string &) { return std::make_unique<Frames>(); }, plan,
      true);
  std::string_view rest(reinterpret_cast<const char *>(data + kFaultBytes), size - kFaultBytes);
  bool opened = false;
  bool ended = false;
  std::uint64_t sequence = 0;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    const std::size_t limit = opened ? mediad::kMaxCommandLine : mediad::kMaxOpenLine;
    const mediad::Reply reply =
        line.size() + 1 > limit ? session.on_overlong_line() : session.on_line(line, 1'000'000);
    if (ended && !reply.bytes.empty()) fail("bytes after the end of the stream");
    if (opened)
      check_frame(reply, sequence);
    else
      check_ack(reply, session.streaming());
    opened = true;
    ended = ended || reply.then != mediad::Reply::Then::read;
    if (ended && session.streaming()) fail("streaming on a connection that ends");
  }
  return 0;
}
