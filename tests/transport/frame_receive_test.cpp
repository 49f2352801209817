// The library's side of one PULL exchange, against a socket pair whose other
// end plays the daemon: how read_audio_frame builds frames (buffer kind,
// size, timestamp), what it refuses (empty, cut short, absurdly large), and
// that PULL and CLOSE go out exactly and never raise SIGPIPE.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "heap_probe.h"
#include "socket_pair.h"
#include "stream/connection.h"
#include "stream/record.h"
#include "stream/resolve.h"
#include "transport/protocol.h"

namespace {

using zelaudio::test::frame_header;
using zelaudio::test::make_socket_pair;
using zelaudio::test::pattern;
using zelaudio::test::queued_bytes;
using zelaudio::test::SocketPair;
using zelaudio::test::write_all;

using FramePtr = std::unique_ptr<ZELAudioFrame, decltype(&zel_audio_frame_free)>;

_ZELAudioStream stream_on(int fd, ZELAudioCodec codec) {
  _ZELAudioStream stream = zelaudio::form_stream(codec, -1, -1, -1, ZEL_AUDIO_CHANNEL_MONO);
  stream.connection = fd;
  return stream;
}

bool send_frame(int fd, guint32 size, guint64 timestamp, const std::vector<guint8> &payload) {
  const auto header = frame_header(size, timestamp);
  return write_all(fd, header.data(), header.size()) &&
         write_all(fd, payload.data(), payload.size());
}

FramePtr receive(_ZELAudioStream &stream) {
  return FramePtr(read_audio_frame(&stream), zel_audio_frame_free);
}

std::vector<guint8> contents(const ZELAudioFrame &frame) {
  const auto *bytes = static_cast<const guint8 *>(frame.data);
  return std::vector<guint8>(bytes, bytes + frame.size);
}

std::string drain(int fd) {
  std::string text(static_cast<std::size_t>(std::max(queued_bytes(fd), 0)), '\0');
  if (!text.empty() && recv(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return "<short read>";
  return text;
}

std::set<std::string> open_descriptors() {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    names.insert(entry.path().filename().string());
  return names;
}

// ---- Frames as they arrive -------------------------------------------------

TEST(ReadAudioFrame, RawFrameArrivesInASixteenByteAlignedBlock) {
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  const auto payload = pattern(100, 1);
  ASSERT_TRUE(send_frame(pair.peer.get(), 100, 77, payload));
  auto stream = stream_on(pair.local.get(), ZEL_AUDIO_CODEC_RAW);

  const FramePtr frame = receive(stream);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->size, 100u);
  EXPECT_EQ(frame->timestamp, 77u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(frame->data) % 16, 0u);
  EXPECT_GE(malloc_usable_size(frame->data), 112u);
  EXPECT_EQ(frame->free_func, &free);
  EXPECT_EQ(contents(*frame), payload);
}

TEST(ReadAudioFrame, EncodedFramesArriveInASystemAllocatorBlock) {
  for (ZELAudioCodec codec :
       {ZEL_AUDIO_CODEC_G711, ZEL_AUDIO_CODEC_G726, ZEL_AUDIO_CODEC_AAC, ZEL_AUDIO_CODEC_OPUS}) {
    auto pair = make_socket_pair();
    ASSERT_GE(pair.local.get(), 0);
    const auto payload = pattern(100, codec);
    ASSERT_TRUE(send_frame(pair.peer.get(), 100, 5, payload));
    auto stream = stream_on(pair.local.get(), codec);

    const FramePtr frame = receive(stream);
    ASSERT_NE(frame, nullptr) << codec;
    EXPECT_EQ(frame->size, 100u) << codec;
    EXPECT_GE(malloc_usable_size(frame->data), 100u) << codec;
    EXPECT_EQ(frame->free_func, &free) << codec;
    EXPECT_EQ(contents(*frame), payload) << codec;
  }
}

// The transport knows no stream record: the payload of a frame comes from the
// allocator that the connection's owner chose, asked for the announced size.
struct AllocatorRecord {
  gsize requested = 0;
  void *handed_out = nullptr;
} allocator_record;

gpointer recording_allocator(gsize size) {
  allocator_record.requested = size;
  allocator_record.handed_out = malloc(size);
  return allocator_record.handed_out;
}

TEST(ReceiveFrame, PayloadComesFromTheAllocatorTheConnectionNames) {
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  const auto payload = pattern(37, 6);
  ASSERT_TRUE(send_frame(pair.peer.get(), 37, 8, payload));
  allocator_record = {};
  const zelaudio::Connection connection{pair.local.get(), recording_allocator};

  const zelaudio::Receipt receipt = zelaudio::receive_frame(connection);
  const FramePtr frame(receipt.frame, zel_audio_frame_free);
  EXPECT_EQ(receipt.why, zelaudio::NoFrame::kNone);
  EXPECT_EQ(receipt.announced, 37u);
  EXPECT_EQ(receipt.arrived, 37u);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(allocator_record.requested, 37u);
  EXPECT_EQ(frame->data, allocator_record.handed_out);
  EXPECT_EQ(frame->free_func, &free);
  EXPECT_EQ(frame->timestamp, 8u);
  EXPECT_EQ(contents(*frame), payload);
}

TEST(ReadAudioFrame, TimestampsPassUnchangedIncludingAboveTwoToTheThirtyTwo) {
  constexpr guint64 kTimestamps[] = {
      0,          1, 0xffffffffu, guint64{1} << 32, (guint64{1} << 32) + 1, 0x0123456789abcdefu,
      G_MAXUINT64};
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  auto stream = stream_on(pair.local.get(), ZEL_AUDIO_CODEC_OPUS);
  for (guint64 timestamp : kTimestamps) {
    ASSERT_TRUE(send_frame(pair.peer.get(), 4, timestamp, pattern(4, 2)));
    const FramePtr frame = receive(stream);
    ASSERT_NE(frame, nullptr) << timestamp;
    EXPECT_EQ(frame->timestamp, timestamp);
    EXPECT_EQ(frame->size, 4u) << timestamp;
  }
}

TEST(ReadAudioFrame, ZeroSizeFrameIsNoFrameAndTheNextFrameFollowsInStep) {
  for (ZELAudioCodec codec : {ZEL_AUDIO_CODEC_RAW, ZEL_AUDIO_CODEC_G711}) {
    auto pair = make_socket_pair();
    ASSERT_GE(pair.local.get(), 0);
    const auto payload = pattern(6, 3);
    ASSERT_TRUE(send_frame(pair.peer.get(), 0, 1, {}));
    ASSERT_TRUE(send_frame(pair.peer.get(), 6, 2, payload));
    auto stream = stream_on(pair.local.get(), codec);
    EXPECT_EQ(receive(stream), nullptr) << codec;
    const FramePtr next = receive(stream);
    ASSERT_NE(next, nullptr) << codec;
    EXPECT_EQ(next->timestamp, 2u) << codec;
    EXPECT_EQ(contents(*next), payload) << codec;
    EXPECT_EQ(queued_bytes(pair.local.get()), 0) << codec;
  }
}

// ---- What is no frame ------------------------------------------------------

struct ShortCase {
  const char *name;
  std::size_t header_bytes;  // of the 24-byte header, sent before closing
  guint32 announced;
  std::size_t payload_bytes;  // sent before closing
};

// Whether a block of `size` bytes can be had here, as a payload needs. One
// of 2 GiB or more cannot with a 32-bit address space; with 64 bits it can,
// since an untouched block is never committed.
bool block_available(gsize size) {
  // Read at run time: a compiler for 32 bits would refuse a constant this big.
  const volatile gsize requested = size;
  void *block = malloc(requested);
  free(block);
  return block != nullptr;
}

class ClosedPartWay : public testing::TestWithParam<std::tuple<ShortCase, ZELAudioCodec>> {};

// A daemon that goes away mid-frame leaves no frame, never one with an
// undefined tail; sizes above G_MAXINT are never truncated. Where the
// announced block can be had the payload is read to the daemon's end;
// where it cannot, the call gives up before reading any of it.
TEST_P(ClosedPartWay, LeavesNoFrame) {
  const auto &[c, codec] = GetParam();
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  const auto header = frame_header(c.announced, 9);
  ASSERT_TRUE(write_all(pair.peer.get(), header.data(), c.header_bytes));
  const auto payload = pattern(c.payload_bytes, 4);
  ASSERT_TRUE(write_all(pair.peer.get(), payload.data(), payload.size()));
  pair.peer.reset();
  const bool whole_header = c.header_bytes == header.size();
  const int unread =
      whole_header && !block_available(c.announced) ? static_cast<int>(c.payload_bytes) : 0;
  auto stream = stream_on(pair.local.get(), codec);
  EXPECT_EQ(receive(stream), nullptr);
  EXPECT_EQ(queued_bytes(pair.local.get()), unread);
}

// What the receive tells its caller about the same cases: a payload cut
// short, with how much of it arrived, apart from a connection that ended
// before a whole header, and from a block that could not be had.
TEST_P(ClosedPartWay, ReceiptSaysWhyAndHowMuchArrived) {
  const auto &[c, codec] = GetParam();
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  const auto header = frame_header(c.announced, 9);
  ASSERT_TRUE(write_all(pair.peer.get(), header.data(), c.header_bytes));
  const auto payload = pattern(c.payload_bytes, 4);
  ASSERT_TRUE(write_all(pair.peer.get(), payload.data(), payload.size()));
  pair.peer.reset();
  const auto stream = stream_on(pair.local.get(), codec);

  const zelaudio::Receipt receipt = zelaudio::receive_frame(stream);
  EXPECT_EQ(receipt.frame, nullptr);
  if (c.header_bytes < header.size()) {
    EXPECT_EQ(receipt.why, zelaudio::NoFrame::kNoHeader);
    EXPECT_EQ(receipt.announced, 0u);
  } else {
    const bool buffer = block_available(c.announced);
    EXPECT_EQ(receipt.why, buffer ? zelaudio::NoFrame::kCutShort : zelaudio::NoFrame::kNoBuffer);
    EXPECT_EQ(receipt.announced, c.announced);
    EXPECT_EQ(receipt.arrived, buffer ? c.payload_bytes : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ReadAudioFrame, ClosedPartWay,
    testing::Combine(testing::Values(ShortCase{"NoHeader", 0, 0, 0},
                                     ShortCase{"HeaderCutShort", 10, 100, 0},
                                     ShortCase{"NoPayload", 24, 100, 0},
                                     ShortCase{"PayloadCutShort", 24, 100, 60},
                                     ShortCase{"PayloadOneByteShort", 24, 100, 99},
                                     ShortCase{"HugeSizeNoPayload", 24, 0x80000010u, 0},
                                     ShortCase{"HugeSizePayloadCutShort", 24, 0x80000010u, 4096},
                                     ShortCase{"LargestSize", 24, G_MAXUINT32, 16}),
                     testing::Values(ZEL_AUDIO_CODEC_RAW, ZEL_AUDIO_CODEC_OPUS)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == ZEL_AUDIO_CODEC_RAW ? "Raw" : "Opus");
    });

// A receive that fails part-way through a payload (here a receive time-out
// on a daemon that stopped sending) still counts the bytes that came.
TEST(ReceiveFrame, PayloadStoppedByAFailedReceiveCountsWhatArrived) {
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  ASSERT_TRUE(send_frame(pair.peer.get(), 100, 3, pattern(60, 5)));
  const timeval patience{0, 50000};
  ASSERT_EQ(setsockopt(pair.local.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience)), 0);
  const auto stream = stream_on(pair.local.get(), ZEL_AUDIO_CODEC_G711);

  const zelaudio::Receipt receipt = zelaudio::receive_frame(stream);
  EXPECT_EQ(receipt.frame, nullptr);
  EXPECT_EQ(receipt.why, zelaudio::NoFrame::kCutShort);
  EXPECT_EQ(receipt.announced, 100u);
  EXPECT_EQ(receipt.arrived, 60u);
}

// Lowers the process's address-space limit to what it uses now and a little
// more, so that no block of gigabytes can be had; the old limit comes back
// at the end.
class AddressSpaceLimit {
 public:
  AddressSpaceLimit() {
    getrlimit(RLIMIT_AS, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, mapped_bytes() + (rlim_t{256} << 20));
    set_ = setrlimit(RLIMIT_AS, &lowered) == 0;
  }
  ~AddressSpaceLimit() {
    if (set_) setrlimit(RLIMIT_AS, &saved_);
  }
  AddressSpaceLimit(const AddressSpaceLimit &) = delete;
  AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;

 private:
  static rlim_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) << 10;
    return 0;
  }
  rlimit saved_{};
  bool set_ = false;
};

class HugeSizeWithoutMemory : public testing::TestWithParam<ZELAudioCodec> {};

// The outcome a 32-bit device gives, forced where the address space is
// wider: a block that cannot be had is no frame, and the payload is left
// unread.
TEST_P(HugeSizeWithoutMemory, LeavesThePayloadUnread) {
#if defined(ZELAUDIO_TEST_SANITIZER_HEAP)
  GTEST_SKIP() << "a sanitizer's allocator ends the process when memory runs out";
#endif
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  const auto header = frame_header(0x80000010u, 9);
  ASSERT_TRUE(write_all(pair.peer.get(), header.data(), header.size()));
  ASSERT_TRUE(write_all(pair.peer.get(), pattern(4096, 4).data(), 4096));
  pair.peer.reset();
  auto stream = stream_on(pair.local.get(), GetParam());
  const AddressSpaceLimit limit;
  if (block_available(0x80000010u))
    GTEST_SKIP() << "the address-space limit does not bind here (qemu-user ignores it)";
  EXPECT_EQ(receive(stream), nullptr);
  EXPECT_EQ(queued_bytes(pair.local.get()), 4096);
}

INSTANTIATE_TEST_SUITE_P(ReadAudioFrame, HugeSizeWithoutMemory,
                         testing::Values(ZEL_AUDIO_CODEC_RAW, ZEL_AUDIO_CODEC_OPUS),
                         [](const auto &info) {
                           return info.param == ZEL_AUDIO_CODEC_RAW ? "Raw" : "Opus";
                         });

// ---- PULL and CLOSE on the wire ---------------------------------------------

TEST(Commands, PullIsExactlyFiveBytesAndLeavesTheSocketOpen) {
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  auto stream = stream_on(pair.local.get(), ZEL_AUDIO_CODEC_AAC);
  EXPECT_TRUE(zelaudio::send_pull(&stream));
  EXPECT_TRUE(zelaudio::send_pull(&stream));
  EXPECT_EQ(drain(pair.peer.get()), "PULL\nPULL\n");
  EXPECT_EQ(stream.connection, pair.local.get());
}

TEST(Commands, CloseIsExactlySixBytesThenTheSocketIsClosedOnce) {
  auto pair = make_socket_pair();
  ASSERT_GE(pair.local.get(), 0);
  const int fd = pair.local.release();
  auto stream = stream_on(fd, ZEL_AUDIO_CODEC_RAW);
  EXPECT_TRUE(zelaudio::send_close(&stream));
  EXPECT_EQ(drain(pair.peer.get()), "CLOSE\n");
  EXPECT_EQ(stream.connection, -1);
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  guint8 byte;
  EXPECT_EQ(recv(pair.peer.get(), &byte, 1, MSG_DONTWAIT), 0);  // end of stream

  // A second close must not touch whatever now has that descriptor number.
  const int reused = dup(pair.peer.get());
  ASSERT_EQ(reused, fd);
  EXPECT_FALSE(zelaudio::send_close(&stream));
  EXPECT_NE(fcntl(reused, F_GETFD), -1);
  close(reused);
}

TEST(Commands, StreamWithoutConnectionSendsNothingClosesNothingAndFails) {
  const auto before = open_descriptors();
  auto local = stream_on(-1, ZEL_AUDIO_CODEC_G711);
  EXPECT_FALSE(zelaudio::send_close(&local));

  auto *stream = g_new(_ZELAudioStream, 1);
  *stream = stream_on(-1, ZEL_AUDIO_CODEC_G711);
  GError *error = nullptr;
  EXPECT_FALSE(zel_audio_stream_close(stream, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, ZEL_AUDIO_ERROR);
  EXPECT_EQ(error->code, ZEL_AUDIO_ERROR_CONNECTION);
  EXPECT_STREQ(error->message, "Could not close the stream");
  g_error_free(error);
  EXPECT_EQ(open_descriptors(), before);
}

// Run in a child whose SIGPIPE disposition is the default: a library that
// let the broken pipe through would kill it instead of reporting.
[[noreturn]] void pull_and_close_after_the_daemon_left() {
  signal(SIGPIPE, SIG_DFL);
  SocketPair pair = make_socket_pair();
  pair.peer.reset();
  auto *stream = g_new(_ZELAudioStream, 1);
  *stream = stream_on(pair.local.release(), ZEL_AUDIO_CODEC_G711);
  const int fd = stream->connection;

  GError *error = nullptr;
  ZELAudioFrame *frame = zel_audio_stream_get_frame(stream, &error);
  if (frame != nullptr || error == nullptr || error->code != ZEL_AUDIO_ERROR_CONNECTION ||
      strcmp(error->message, "Can not connect to audio source") != 0) {
    fprintf(stderr, "pull: %s\n", error != nullptr ? error->message : "no error");
    _exit(2);
  }
  g_clear_error(&error);
  if (zel_audio_stream_close(stream, &error) || error == nullptr ||
      error->code != ZEL_AUDIO_ERROR_CONNECTION ||
      strcmp(error->message, "Could not close the stream") != 0) {
    fprintf(stderr, "close: %s\n", error != nullptr ? error->message : "no error");
    _exit(3);
  }
  g_clear_error(&error);
  if (fcntl(fd, F_GETFD) != -1) {
    fprintf(stderr, "close left the socket open\n");
    _exit(4);
  }
  _exit(0);
}

TEST(CommandsDeathTest, DaemonGoneMakesPullAndCloseFailWithoutSigpipe) {
  EXPECT_EXIT(pull_and_close_after_the_daemon_left(), testing::ExitedWithCode(0), "");
}

}  // namespace
