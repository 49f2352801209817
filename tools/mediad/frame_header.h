// The daemon's side of the wire: the frame header it writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zelaudio::mediad {

// 24 bytes, little-endian. The library reads the size and the timestamp;
// the other fields are the daemon's own, for anyone who looks at the bytes.
struct SentFrameHeader {
  std::uint32_t payload_size;   // offset 0
  std::uint32_t sequence;       // offset 4: frame number in the stream, from 0
  std::uint64_t timestamp_us;   // offset 8: capture time, CLOCK_MONOTONIC
  std::uint32_t samples;        // offset 16: samples of audio in the frame
  std::uint32_t encoding_rate;  // offset 20: the rate they are encoded at
};

inline constexpr std::size_t kFrameHeaderSize = 24;

constexpr std::array<std::uint8_t, kFrameHeaderSize> encode_header(const SentFrameHeader &h) {
  std::array<std::uint8_t, kFrameHeaderSize> bytes{};
  auto put = [&bytes](std::size_t offset, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) bytes[offset + i] = (value >> (8 * i)) & 0xff;
  };
  put(0, h.payload_size, 4);
  put(4, h.sequence, 4);
  put(8, h.timestamp_us, 8);
  put(16, h.samples, 4);
  put(20, h.encoding_rate, 4);
  return bytes;
}

static_assert(encode_header({100, 0, 0x0807060504030201, 0, 0})[0] == 100 &&
              encode_header({100, 0, 0x0807060504030201, 0, 0})[8] == 1 &&
              encode_header({100, 0, 0x0807060504030201, 0, 0})[15] == 8);

}  // namespace zelaudio::mediad
