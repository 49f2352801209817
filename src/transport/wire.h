// The media daemon's wire formats. These sizes and offsets are what every
// daemon speaks; they must never change.
#pragma once

#include <glib.h>

#include <array>
#include <cstddef>

namespace zelaudio::wire {

inline constexpr char kSocketPath[] = "/var/run/kestrel/mdpsock";
inline constexpr std::size_t kLineBufferSize = 1024;  // an OPEN line is at most 1023 bytes
inline constexpr char kPull[] = "PULL\n";
inline constexpr char kClose[] = "CLOSE\n";

// Acknowledgement of OPEN: 16 bytes, accepted when they begin "OK".
inline constexpr std::size_t kAckSize = 16;

// Frame header, little-endian, followed by `payload_size` bytes.
struct FrameHeader {
  guint32 payload_size;  // offset 0
  guint64 timestamp;     // offset 8; offsets 4 and 16 are not read
};
inline constexpr std::size_t kFrameHeaderSize = 24;
inline constexpr std::size_t kPayloadSizeOffset = 0;
inline constexpr std::size_t kTimestampOffset = 8;
static_assert(kTimestampOffset + sizeof(guint64) <= kFrameHeaderSize);
static_assert(sizeof(kPull) - 1 == 5 && sizeof(kClose) - 1 == 6);

constexpr guint64 read_le(const std::array<guint8, kFrameHeaderSize> &bytes, std::size_t offset,
                          std::size_t width) {
  guint64 value = 0;
  for (std::size_t i = width; i-- > 0;) value = value << 8 | bytes[offset + i];
  return value;
}

constexpr FrameHeader decode_frame_header(const std::array<guint8, kFrameHeaderSize> &bytes) {
  return FrameHeader{
      .payload_size = static_cast<guint32>(read_le(bytes, kPayloadSizeOffset, 4)),
      .timestamp = read_le(bytes, kTimestampOffset, 8),
  };
}

static_assert(decode_frame_header({0x64, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8})
                      .payload_size == 100 &&
              decode_frame_header({0x64, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8})
                      .timestamp == 0x0807060504030201);

}  // namespace zelaudio::wire
