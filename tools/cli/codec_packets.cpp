#include "codec_packets.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "device.h"
#include "failure.h"

namespace zelaudio::cli {
namespace {

constexpr int kAacFrameSamples = 1024;
// The encoder's look-ahead in 48 kHz samples (2.5 ms + 4 ms), the same at
// every input rate; RFC 7845 calls it pre-skip.
constexpr int kOpusPreSkip = 312;

int adts_frequency_index(int samplerate) {
  if (const auto index = tools::adts_rate_index(samplerate)) return *index;
  throw Failure("AAC at " + std::to_string(samplerate) + " Hz has no ADTS rate index");
}

// ISO 14496-3 AudioSpecificConfig: object type, rate index, channels.
std::vector<std::uint8_t> audio_specific_config(int object_type, int frequency_index,
                                                int channel_config) {
  const unsigned bits = static_cast<unsigned>(object_type) << 11 |
                        static_cast<unsigned>(frequency_index) << 7 |
                        static_cast<unsigned>(channel_config) << 3;
  return {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

void put_le(std::vector<std::uint8_t> &out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// RFC 7845 identification header, channel mapping family 0 (mono, stereo).
std::vector<std::uint8_t> opus_head(int channels, int input_rate) {
  std::vector<std::uint8_t> head{'O', 'p', 'u', 's', 'H',
                                 'e', 'a', 'd', 1,   static_cast<std::uint8_t>(channels)};
  put_le(head, kOpusPreSkip, 2);
  put_le(head, static_cast<std::uint32_t>(input_rate), 4);
  put_le(head, 0, 2);  // output gain
  head.push_back(0);   // mapping family
  return head;
}

int channels_of(const StreamFormat &f) {
  return std::max(f.channels, 1);
}

// Fixed bits per sample: the smallest run of whole bytes that holds whole
// samples of every channel is a block.
CodecSetup fixed_bits_setup(const StreamFormat &f, std::span<const std::uint8_t>) {
  const int bits = f.bits_per_sample * channels_of(f);
  return {f.bits_per_sample, std::lcm(bits, 8) / 8, std::int64_t{f.samplerate} * bits, 0, {}};
}

std::int64_t fixed_bits_samples(const StreamFormat &f, std::span<const std::uint8_t> frame) {
  return static_cast<std::int64_t>(frame.size()) * 8 / (f.bits_per_sample * channels_of(f));
}

Packet pass_through(const StreamFormat &f, std::span<const std::uint8_t> frame, BitCarry &) {
  return {frame, fixed_bits_samples(f, frame)};
}

// Reads codes from the low bits up and writes them from the high bits down.
Packet repack_g726(const StreamFormat &f, std::span<const std::uint8_t> frame, BitCarry &c) {
  const int bits = f.bits_per_sample;
  const std::uint32_t mask = (1u << bits) - 1;
  c.scratch.clear();
  std::int64_t codes = 0;
  for (const std::uint8_t byte : frame) {
    c.in_bits |= std::uint32_t{byte} << c.in_count;
    c.in_count += 8;
    while (c.in_count >= bits) {
      c.out_bits = c.out_bits << bits | (c.in_bits & mask);
      c.out_count += bits;
      c.in_bits >>= bits;
      c.in_count -= bits;
      ++codes;
      if (c.out_count >= 8) {
        c.out_count -= 8;
        c.scratch.push_back(static_cast<std::uint8_t>(c.out_bits >> c.out_count));
        c.out_bits &= (1u << c.out_count) - 1;
      }
    }
  }
  return {c.scratch, codes};
}

CodecSetup aac_setup(const StreamFormat &f, std::span<const std::uint8_t> first_frame) {
  CodecSetup setup{0, 0, f.bitrate, 0, {}};
  if (const auto adts = parse_adts(first_frame))
    setup.extradata =
        audio_specific_config(adts->object_type, adts->frequency_index, adts->channel_config);
  else
    setup.extradata = audio_specific_config(2, adts_frequency_index(f.samplerate), f.channels);
  return setup;
}

std::int64_t adts_samples(const StreamFormat &, std::span<const std::uint8_t> frame) {
  const auto adts = parse_adts(frame);
  return adts ? std::int64_t{adts->raw_blocks} * kAacFrameSamples : 0;
}

Packet strip_adts(const StreamFormat &, std::span<const std::uint8_t> frame, BitCarry &) {
  const auto adts = parse_adts(frame);
  if (!adts) throw Failure("an AAC frame without a valid ADTS header");
  return {frame.subspan(adts->header_bytes), std::int64_t{adts->raw_blocks} * kAacFrameSamples};
}

CodecSetup opus_setup(const StreamFormat &f, std::span<const std::uint8_t>) {
  return {0, 0, f.bitrate, kOpusPreSkip, opus_head(f.channels, f.samplerate)};
}

std::int64_t opus_samples(const StreamFormat &, std::span<const std::uint8_t> frame) {
  return opus_packet_samples(frame);
}

Packet checked_opus(const StreamFormat &, std::span<const std::uint8_t> frame, BitCarry &) {
  const int samples = opus_packet_samples(frame);
  if (samples == 0) throw Failure("a malformed Opus packet");
  return {frame, samples};
}

}  // namespace

const PacketHandling kPcmPackets{fixed_bits_setup, fixed_bits_samples, pass_through};
const PacketHandling kG726Packets{fixed_bits_setup, fixed_bits_samples, repack_g726};
const PacketHandling kAdtsPackets{aac_setup, adts_samples, strip_adts};
const PacketHandling kOpusPackets{opus_setup, opus_samples, checked_opus};

std::optional<AdtsHeader> parse_adts(std::span<const std::uint8_t> b) {
  if (b.size() < 7 || b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return std::nullopt;
  const bool has_crc = (b[1] & 1) == 0;
  const std::size_t length = (b[3] & 3u) << 11 | b[4] << 3 | b[5] >> 5;
  AdtsHeader header{has_crc ? 9u : 7u, (b[2] >> 6) + 1, (b[2] >> 2) & 0xF,
                    (b[2] & 1) << 2 | b[3] >> 6, (b[6] & 3) + 1};
  if (length != b.size() || length < header.header_bytes) return std::nullopt;
  return header;
}

int opus_packet_samples(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return 0;
  const int config = packet[0] >> 3;
  // Frame length in 48 kHz samples for SILK, hybrid and CELT configurations.
  constexpr int kSilk[] = {480, 960, 1920, 2880};
  constexpr int kHybrid[] = {480, 960};
  constexpr int kCelt[] = {120, 240, 480, 960};
  const int frame = config < 12   ? kSilk[config % 4]
                    : config < 16 ? kHybrid[config % 2]
                                  : kCelt[config % 4];
  switch (packet[0] & 3) {
    case 0: return frame;
    case 1:
    case 2: return 2 * frame;
    default: return packet.size() < 2 ? 0 : frame * (packet[1] & 0x3F);
  }
}

}  // namespace zelaudio::cli
