// What each of the daemon's codecs looks like inside a container: codec
// parameters, the payload of a frame as the container wants it, and how many
// samples a frame holds.
//
// The daemon's frames: raw S16LE PCM; G.711 mu-law; G.726 at 3 or 4 bits a
// sample in RFC 3551 packing (first sample in the low bits); AAC-LC with an
// ADTS header per frame; one Opus packet per frame, always 48 kHz inside.
#pragma once

#include <zelaudio.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace zelaudio::cli {

// A stream as the library describes it once it is open.
struct StreamFormat {
  ZELAudioCodec codec;
  int samplerate;  // what was asked; Opus always runs at 48000 inside
  int bitrate;
  int bit_depth;
  int channels;
};

struct CodecSetup {
  AVCodecID id;
  int sample_rate;  // of the container's stream, also its time base
  int bits_per_coded_sample;
  int block_align;
  std::int64_t bit_rate;
  int initial_padding;                  // samples the decoder drops at the start
  std::vector<std::uint8_t> extradata;  // AudioSpecificConfig, OpusHead
};

// Container parameters for the stream; for AAC the first frame's ADTS
// header, when there is one, gives the audio object type.
CodecSetup codec_setup(const StreamFormat &format, std::span<const std::uint8_t> first_frame);

// The fields of an ADTS header that matter here.
struct AdtsHeader {
  std::size_t header_bytes;  // 7, or 9 with a CRC
  int object_type;           // 2 for AAC-LC
  int frequency_index;
  int channel_config;
  int raw_blocks;  // AAC frames of 1024 samples in this ADTS frame
};

std::optional<AdtsHeader> parse_adts(std::span<const std::uint8_t> frame);

// Samples per second in the container: Opus always runs at 48000 inside.
int container_rate(const StreamFormat &format);

// Samples (at the container's rate) in one of the daemon's frames; 0 for a
// frame the codec cannot have produced.
std::int64_t frame_samples(const StreamFormat &format, std::span<const std::uint8_t> frame);

// Samples (at 48 kHz) in one Opus packet, from its table of contents; 0 for
// a malformed packet.
int opus_packet_samples(std::span<const std::uint8_t> packet);

// Turns the daemon's frames into container packets. G.726 is repacked from
// RFC 3551 order to the most-significant-bits-first order of the WAV and
// Matroska mapping; a code split across two frames is carried over.
class PacketMaker {
 public:
  explicit PacketMaker(const StreamFormat &format);

  // The packet's bytes and its length in samples of the container's rate.
  struct Packet {
    std::span<const std::uint8_t> bytes;
    std::int64_t samples;
  };
  // Throws a Failure for a frame the codec cannot have produced.
  Packet make(std::span<const std::uint8_t> frame);

 private:
  Packet repack_g726(std::span<const std::uint8_t> frame);

  StreamFormat format_;
  std::vector<std::uint8_t> scratch_;
  std::uint32_t in_bits_ = 0;  // G.726: bits read but not yet a whole code
  int in_count_ = 0;
  std::uint32_t out_bits_ = 0;  // G.726: codes written but not yet a whole byte
  int out_count_ = 0;
};

}  // namespace zelaudio::cli
