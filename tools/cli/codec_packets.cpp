#include "codec_packets.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <string>

#include "device.h"
#include "failure.h"

namespace zelaudio::cli {
namespace {

constexpr int kOpusRate = 48000;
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

CodecSetup aac_setup(const StreamFormat &f, std::span<const std::uint8_t> first_frame) {
  CodecSetup setup{AV_CODEC_ID_AAC, f.samplerate, 0, 0, f.bitrate, 0, {}};
  if (const auto adts = parse_adts(first_frame))
    setup.extradata =
        audio_specific_config(adts->object_type, adts->frequency_index, adts->channel_config);
  else
    setup.extradata = audio_specific_config(2, adts_frequency_index(f.samplerate), f.channels);
  return setup;
}

}  // namespace

CodecSetup codec_setup(const StreamFormat &f, std::span<const std::uint8_t> first_frame) {
  switch (f.codec) {
    case ZEL_AUDIO_CODEC_RAW:
      return {AV_CODEC_ID_PCM_S16LE,
              f.samplerate,
              16,
              2 * f.channels,
              std::int64_t{f.samplerate} * 16 * f.channels,
              0,
              {}};
    case ZEL_AUDIO_CODEC_G711:
      return {AV_CODEC_ID_PCM_MULAW,
              f.samplerate,
              8,
              f.channels,
              std::int64_t{f.samplerate} * 8 * f.channels,
              0,
              {}};
    case ZEL_AUDIO_CODEC_G726: {
      const int bits = f.bitrate / f.samplerate;
      // The smallest run of whole bytes that holds whole codes.
      return {AV_CODEC_ID_ADPCM_G726, f.samplerate, bits, std::lcm(bits, 8) / 8, f.bitrate, 0, {}};
    }
    case ZEL_AUDIO_CODEC_AAC: return aac_setup(f, first_frame);
    case ZEL_AUDIO_CODEC_OPUS:
      return {AV_CODEC_ID_OPUS,
              kOpusRate,
              0,
              0,
              f.bitrate,
              kOpusPreSkip,
              opus_head(f.channels, f.samplerate)};
  }
  throw Failure("unknown codec " + std::to_string(static_cast<int>(f.codec)));
}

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

PacketMaker::PacketMaker(const StreamFormat &format) : format_(format) {}

int container_rate(const StreamFormat &format) {
  return format.codec == ZEL_AUDIO_CODEC_OPUS ? kOpusRate : format.samplerate;
}

std::int64_t frame_samples(const StreamFormat &f, std::span<const std::uint8_t> frame) {
  const auto bytes = static_cast<std::int64_t>(frame.size());
  const int channels = std::max(f.channels, 1);
  switch (f.codec) {
    case ZEL_AUDIO_CODEC_RAW: return bytes / (2 * channels);
    case ZEL_AUDIO_CODEC_G711: return bytes / channels;
    case ZEL_AUDIO_CODEC_G726: {
      const int bits = f.samplerate > 0 ? f.bitrate / f.samplerate : 0;
      return bits > 0 ? bytes * 8 / bits : 0;
    }
    case ZEL_AUDIO_CODEC_AAC: {
      const auto adts = parse_adts(frame);
      return adts ? std::int64_t{adts->raw_blocks} * kAacFrameSamples : 0;
    }
    case ZEL_AUDIO_CODEC_OPUS: return opus_packet_samples(frame);
  }
  return 0;
}

PacketMaker::Packet PacketMaker::make(std::span<const std::uint8_t> frame) {
  if (format_.codec == ZEL_AUDIO_CODEC_G726) return repack_g726(frame);
  const std::int64_t samples = frame_samples(format_, frame);
  if (format_.codec == ZEL_AUDIO_CODEC_AAC) {
    const auto adts = parse_adts(frame);
    if (!adts) throw Failure("an AAC frame without a valid ADTS header");
    return {frame.subspan(adts->header_bytes), samples};
  }
  if (format_.codec == ZEL_AUDIO_CODEC_OPUS && samples == 0)
    throw Failure("a malformed Opus packet");
  return {frame, samples};
}

// Reads codes from the low bits up and writes them from the high bits down.
PacketMaker::Packet PacketMaker::repack_g726(std::span<const std::uint8_t> frame) {
  const int bits = format_.bitrate / format_.samplerate;
  if (bits < 2 || bits > 5) throw Failure("G.726 at an unexpected bit rate");
  const std::uint32_t mask = (1u << bits) - 1;
  scratch_.clear();
  std::int64_t codes = 0;
  for (const std::uint8_t byte : frame) {
    in_bits_ |= std::uint32_t{byte} << in_count_;
    in_count_ += 8;
    while (in_count_ >= bits) {
      out_bits_ = out_bits_ << bits | (in_bits_ & mask);
      out_count_ += bits;
      in_bits_ >>= bits;
      in_count_ -= bits;
      ++codes;
      if (out_count_ >= 8) {
        out_count_ -= 8;
        scratch_.push_back(static_cast<std::uint8_t>(out_bits_ >> out_count_));
        out_bits_ &= (1u << out_count_) - 1;
      }
    }
  }
  return {scratch_, codes};
}

}  // namespace zelaudio::cli
