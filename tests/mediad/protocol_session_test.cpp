// The daemon's protocol session without a socket: a script of lines in,
// the bytes of each reply and what comes next out, with and without faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol_session.h"

namespace zelaudio::mediad {
namespace {

constexpr char kOpenG711[] =
    "OPEN audio audiobitrate=64000&audiosamplerate=8000&audiocodec=g711&audiochannel=1&audio=1&"
    "audionbrofchannels=1";
constexpr std::uint64_t kOpenedAt = 1'000'000;
constexpr int kFrameSamples = 160;  // 20 ms at 8000 Hz
constexpr std::size_t kPayload = 10;

// Frames of kPayload bytes, each filled with its number; `frames` of them.
class CountingFrames final : public FrameMaker {
 public:
  explicit CountingFrames(int frames) : left_(frames) {}
  bool next_frame(std::vector<std::uint8_t> &out) override {
    if (left_-- <= 0) return false;
    out.assign(kPayload, static_cast<std::uint8_t>(made_++));
    return true;
  }
  int frame_samples() const override { return kFrameSamples; }
  int encoding_rate() const override { return 8000; }

 private:
  int left_;
  int made_ = 0;
};

StreamOpener counting(int frames) {
  return [frames](const OpenRequest &, std::string &) {
    return std::make_unique<CountingFrames>(frames);
  };
}

std::string text(const Reply &reply) {
  return std::string(reply.bytes.begin(), reply.bytes.end());
}

std::uint64_t le(const Reply &reply, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value |= std::uint64_t{reply.bytes[offset + i]} << (8 * i);
  return value;
}

// One frame reply: its header's size, sequence and timestamp, and the bytes after it.
struct Frame {
  std::uint64_t size, sequence, timestamp;
  std::size_t payload_sent;
};

Frame frame_of(const Reply &reply) {
  EXPECT_GE(reply.bytes.size(), 24u);
  if (reply.bytes.size() < 24) return {};
  return {le(reply, 0, 4), le(reply, 4, 4), le(reply, 8, 8), reply.bytes.size() - 24};
}

std::uint64_t frame_time(std::uint64_t index) {
  return kOpenedAt + index * 20'000;
}

TEST(ProtocolSession, AcknowledgesThenAnswersEachPullWithTheNextFrame) {
  Faults none;
  const FaultPlan faults(none);
  ProtocolSession session(counting(5), faults, true);
  const Reply ack = session.on_line(kOpenG711, kOpenedAt);
  EXPECT_EQ(ack.bytes.size(), 16u);
  EXPECT_EQ(text(ack), std::string("OK") + std::string(14, '\0'));
  EXPECT_EQ(ack.then, Reply::Then::read);
  EXPECT_EQ(ack.note, "streaming g711 at 8000 Hz, 64000 bit/s");
  for (std::uint64_t i = 0; i < 3; ++i) {
    const Reply reply = session.on_line("PULL", kOpenedAt);
    const Frame f = frame_of(reply);
    EXPECT_EQ(f.size, kPayload);
    EXPECT_EQ(f.sequence, i);
    EXPECT_EQ(f.timestamp, frame_time(i));
    EXPECT_EQ(f.payload_sent, kPayload);
    EXPECT_EQ(reply.bytes.back(), i);
    EXPECT_EQ(reply.due_us, frame_time(i + 1)) << "due when its audio was captured";
    EXPECT_EQ(reply.then, Reply::Then::read);
  }
  const Reply close = session.on_line("CLOSE", kOpenedAt);
  EXPECT_TRUE(close.bytes.empty());
  EXPECT_EQ(close.then, Reply::Then::close);
  EXPECT_FALSE(session.streaming());
}

struct EndCase {
  const char *name;
  std::vector<std::string> lines;  // after a good OPEN; the last one ends the stream
  std::string note;
};

class EndTest : public testing::TestWithParam<EndCase> {};

TEST_P(EndTest, ClosesWithoutAnswering) {
  Faults none;
  const FaultPlan faults(none);
  ProtocolSession session(counting(1), faults, false);
  session.on_line(kOpenG711, kOpenedAt);
  Reply reply;
  for (const std::string &line : GetParam().lines) reply = session.on_line(line, kOpenedAt);
  EXPECT_TRUE(reply.bytes.empty());
  EXPECT_EQ(reply.then, Reply::Then::close);
  EXPECT_EQ(reply.note, GetParam().note);
  EXPECT_EQ(session.on_line("PULL", kOpenedAt).then, Reply::Then::close) << "nothing after the end";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EndTest,
    testing::Values(EndCase{"close", {"CLOSE"}, ""},
                    EndCase{"unknown", {"PUSH"}, "unknown command, closing"},
                    EndCase{"input_ended", {"PULL", "PULL"}, "the input has ended, closing"}),
    [](const auto &info) { return std::string(info.param.name); });

struct RefusalCase {
  const char *name;
  std::string line;
  Faults faults;
  StreamOpener opener;
  std::string ack;
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, SendsTheRefusalAndCloses) {
  const RefusalCase &c = GetParam();
  const FaultPlan faults(c.faults);
  ProtocolSession session(c.opener, faults, false);
  const Reply reply = c.line.size() > kMaxOpenLine ? session.on_overlong_line()
                                                   : session.on_line(c.line, kOpenedAt);
  EXPECT_EQ(text(reply), c.ack + std::string(16 - c.ack.size(), '\0'));
  EXPECT_EQ(reply.then, Reply::Then::close);
  EXPECT_TRUE(reply.note.starts_with("refused: ")) << reply.note;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RefusalTest,
    testing::Values(
        RefusalCase{"bad_codec", "OPEN audio audiocodec=mp3", {}, counting(1), "ERR 0 codec"},
        RefusalCase{
            "too_long", std::string(kMaxOpenLine + 1, 'x'), {}, counting(1), "ERR 0 syntax"},
        RefusalCase{"no_input",
                    kOpenG711,
                    {},
                    [](const OpenRequest &, std::string &error) -> std::unique_ptr<FrameMaker> {
                      error = "no input";
                      return nullptr;
                    },
                    "ERR 0 input"},
        RefusalCase{"refuse_fault", kOpenG711, Faults{.refuse = true}, counting(1),
                    "ERR 0 refused"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProtocolSession, AnOverlongOpenLineIsNamedWithItsLimit) {
  Faults none;
  const FaultPlan faults(none);
  ProtocolSession session(counting(1), faults, false);
  EXPECT_EQ(session.on_overlong_line().note, "refused: an OPEN line longer than 1023 bytes");
}

// Each fault at its point: what the client gets on OPEN and the first PULLs.
TEST(ProtocolSession, FaultsApplyAtTheirPoints) {
  {
    const Faults f{.short_ack = 5};
    const FaultPlan faults(f);
    ProtocolSession session(counting(3), faults, false);
    const Reply ack = session.on_line(kOpenG711, kOpenedAt);
    EXPECT_EQ(text(ack), std::string("OK\0\0\0", 5));
    EXPECT_EQ(ack.then, Reply::Then::close);
  }
  {
    const Faults f{.stall = StallPoint::open};
    const FaultPlan faults(f);
    ProtocolSession session(counting(3), faults, false);
    const Reply ack = session.on_line(kOpenG711, kOpenedAt);
    EXPECT_TRUE(ack.bytes.empty());
    EXPECT_EQ(ack.then, Reply::Then::hold);
  }
  {
    const Faults f{.empty_every = 2};
    const FaultPlan faults(f);
    ProtocolSession session(counting(3), faults, false);
    session.on_line(kOpenG711, kOpenedAt);
    EXPECT_EQ(frame_of(session.on_line("PULL", 0)).sequence, 0u);
    const Frame empty = frame_of(session.on_line("PULL", 0));
    EXPECT_EQ(empty.size, 0u);
    EXPECT_EQ(empty.sequence, 1u);
    EXPECT_EQ(empty.timestamp, frame_time(1));
    const Reply next = session.on_line("PULL", 0);
    EXPECT_EQ(frame_of(next).sequence, 1u) << "no audio skipped";
    EXPECT_EQ(next.bytes.back(), 1u);
  }
  {
    const Faults f{.cut_payload = 1};
    const FaultPlan faults(f);
    ProtocolSession session(counting(3), faults, false);
    session.on_line(kOpenG711, kOpenedAt);
    EXPECT_EQ(frame_of(session.on_line("PULL", 0)).payload_sent, kPayload);
    const Reply cut = session.on_line("PULL", 0);
    EXPECT_EQ(frame_of(cut).size, kPayload);
    EXPECT_EQ(frame_of(cut).payload_sent, kPayload / 2);
    EXPECT_EQ(cut.then, Reply::Then::close);
  }
  {
    const Faults f{.close_after = 1};
    const FaultPlan faults(f);
    ProtocolSession session(counting(3), faults, false);
    session.on_line(kOpenG711, kOpenedAt);
    EXPECT_EQ(session.on_line("PULL", 0).then, Reply::Then::close);
  }
  {
    const Faults f{.stall = StallPoint::pull};
    const FaultPlan faults(f);
    ProtocolSession session(counting(3), faults, false);
    EXPECT_EQ(session.on_line(kOpenG711, kOpenedAt).then, Reply::Then::read);
    const Reply stalled = session.on_line("PULL", 0);
    EXPECT_TRUE(stalled.bytes.empty());
    EXPECT_EQ(stalled.then, Reply::Then::hold);
  }
}

}  // namespace
}  // namespace zelaudio::mediad
