/*
 * Supplies the three steps that turn a daemon frame into a container packet for each kind of
 * codec: container parameters, sample count and payload. The functions are grouped into the
 * PacketHandling tables at the end, and callers reach them only through those pointers. Fixed-bit
 * codecs share their setup and counting and differ in the packet step, while AAC and Opus read the
 * frame itself to learn its length. State between frames lives in the caller's BitCarry, so one
 * stream's frames must pass through the same one in order.
 */
#include "codec_packets.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>

#include "failure.h"

namespace zelaudio::cli {
namespace {

// Throws for a rate without an index, because the AudioSpecificConfig built from it would
// otherwise describe no valid rate.
int adts_frequency_index(int samplerate) {
  const int index = zel_framing_adts_rate_index(samplerate);
  if (index < 0)
    throw Failure("AAC at " + std::to_string(samplerate) + " Hz has no ADTS rate index");
  return index;
}

std::vector<std::uint8_t> audio_specific_config(int object_type, int frequency_index,
                                                int channel_config) {
  std::vector<std::uint8_t> config(ZEL_FRAMING_AAC_CONFIG_SIZE);
  zel_framing_aac_config(config.data(), object_type, frequency_index, channel_config);
  return config;
}

std::vector<std::uint8_t> opus_head(int channels, int input_rate) {
  std::vector<std::uint8_t> head(ZEL_FRAMING_OPUS_HEAD_SIZE);
  zel_framing_opus_head(head.data(), static_cast<unsigned>(channels),
                        static_cast<std::uint32_t>(input_rate));
  return head;
}

std::optional<ZelFramingAdtsHeader> parse_adts(std::span<const std::uint8_t> frame) {
  ZelFramingAdtsHeader header;
  if (!zel_framing_parse_adts(frame.data(), frame.size(), &header)) return std::nullopt;
  return header;
}

std::int64_t adts_frame_samples(const ZelFramingAdtsHeader &header) {
  return std::int64_t{header.raw_blocks} * ZEL_FRAMING_AAC_FRAME_SAMPLES;
}

int opus_packet_samples(std::span<const std::uint8_t> packet) {
  return static_cast<int>(zel_framing_opus_packet_samples(packet.data(), packet.size()));
}

// At least 1, because the result is used as a divisor and in the block size.
int channels_of(const StreamFormat &f) {
  return std::max(f.channels, 1);
}

// Fixed bits per sample: the smallest run of whole bytes that holds whole
// samples of every channel is a block.
CodecSetup fixed_bits_setup(const StreamFormat &f, std::span<const std::uint8_t>) {
  const int bits = f.bits_per_sample * channels_of(f);
  // Mono G.726 at 3 bits: lcm(3, 8) / 8 = 3 bytes a block, which holds 8 samples. Stereo 16-bit
  // PCM: lcm(32, 8) / 8 = 4 bytes, one sample of both channels.
  return {f.bits_per_sample, std::lcm(bits, 8) / 8, std::int64_t{f.samplerate} * bits, 0, {}};
}

std::int64_t fixed_bits_samples(const StreamFormat &f, std::span<const std::uint8_t> frame) {
  return static_cast<std::int64_t>(frame.size()) * 8 / (f.bits_per_sample * channels_of(f));
}

// The packet views either the caller's frame or c.scratch, so it must be used before the frame
// goes away and before the next call with the same carry.
Packet pass_through(const StreamFormat &f, std::span<const std::uint8_t> frame, BitCarry &c) {
  const auto sample_bytes = static_cast<std::size_t>(f.bits_per_sample * channels_of(f) / 8);
  // Copying is needed only if bytes are waiting or this frame ends inside a sample. One-byte
  // samples cannot be split.
  if (sample_bytes <= 1 || (c.partial_sample.empty() && frame.size() % sample_bytes == 0))
    return {frame, fixed_bits_samples(f, frame)};
  c.scratch.assign(c.partial_sample.begin(), c.partial_sample.end());
  c.scratch.insert(c.scratch.end(), frame.begin(), frame.end());
  const std::size_t whole = c.scratch.size() / sample_bytes * sample_bytes;
  // The tail is saved before the resize below drops it. With 4-byte samples, a 10-byte frame gives
  // 8 bytes and keeps 2; a following 6-byte frame then gives 8 bytes and keeps none.
  c.partial_sample.assign(c.scratch.begin() + static_cast<std::ptrdiff_t>(whole), c.scratch.end());
  c.scratch.resize(whole);
  return {c.scratch, static_cast<std::int64_t>(whole / sample_bytes)};
}

Packet repack_g726(const StreamFormat &, std::span<const std::uint8_t> frame, BitCarry &c) {
  c.scratch.resize(ZEL_FRAMING_G726_REPACKED_MAX(frame.size()));
  std::size_t codes = 0;
  // The buffer starts at the upper bound for this frame and shrinks to the bytes written. The
  // sample count comes from the repacker, since codes carried between frames make it differ from
  // what the frame size alone suggests.
  c.scratch.resize(
      zel_framing_g726_repack(&c.repacker, frame.data(), frame.size(), c.scratch.data(), &codes));
  return {c.scratch, static_cast<std::int64_t>(codes)};
}

// A valid ADTS header takes precedence over the requested format, as it describes what was really
// encoded. Without one, AAC-LC at the stream's own rate and channel count is assumed.
CodecSetup aac_setup(const StreamFormat &f, std::span<const std::uint8_t> first_frame) {
  CodecSetup setup{0, 0, f.bitrate, 0, {}};
  if (const auto adts = parse_adts(first_frame))
    setup.extradata =
        audio_specific_config(adts->object_type, adts->frequency_index, adts->channel_config);
  else
    setup.extradata =
        audio_specific_config(ZEL_FRAMING_AAC_LC, adts_frequency_index(f.samplerate), f.channels);
  return setup;
}

std::int64_t adts_samples(const StreamFormat &, std::span<const std::uint8_t> frame) {
  const auto adts = parse_adts(frame);
  return adts ? adts_frame_samples(*adts) : 0;
}

Packet strip_adts(const StreamFormat &, std::span<const std::uint8_t> frame, BitCarry &) {
  const auto adts = parse_adts(frame);
  if (!adts) throw Failure("an AAC frame without a valid ADTS header");
  // No copy is made: the payload is a view into the caller's frame just past the header, whose
  // length is taken from the parsed header.
  return {frame.subspan(adts->header_bytes), adts_frame_samples(*adts)};
}

CodecSetup opus_setup(const StreamFormat &f, std::span<const std::uint8_t>) {
  return {0, 0, f.bitrate, ZEL_FRAMING_OPUS_PRE_SKIP, opus_head(f.channels, f.samplerate)};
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

// The order in each table is setup, samples, packet, as PacketHandling declares them.
const PacketHandling kPcmPackets{fixed_bits_setup, fixed_bits_samples, pass_through};
const PacketHandling kG726Packets{fixed_bits_setup, fixed_bits_samples, repack_g726};
const PacketHandling kAdtsPackets{aac_setup, adts_samples, strip_adts};
const PacketHandling kOpusPackets{opus_setup, opus_samples, checked_opus};

}  // namespace zelaudio::cli
