// What the daemon's frames look like inside a container: codec parameters,
// the payload of a frame as the container wants it, and how many samples a
// frame holds. One PacketHandling serves each kind of frame.
//
// The daemon's frames: raw S16LE PCM; G.711 (mu-law or A-law, as the device
// is set); G.726 at 3 or 4 bits a sample in RFC 3551 packing (first sample
// in the low bits); AAC-LC with an ADTS header per frame; one Opus packet
// per frame, always 48 kHz inside.
#pragma once

#include <codec_framing.h>
#include <zelaudio.h>

#include <cstdint>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace zelaudio::cli {

struct PacketHandling;

// A stream as the library describes it once it is open.
struct StreamFormat {
  ZELAudioCodec codec;
  AVCodecID id;  // in the container
  const PacketHandling *packets;
  int samplerate;  // what was asked; Opus always runs at 48000 inside
  int coded_rate;  // samples per second in the container
  int bitrate;
  int channels;
  int bits_per_sample;  // 0 for a compressed codec
};

struct CodecSetup {
  int bits_per_coded_sample;
  int block_align;
  std::int64_t bit_rate;
  int initial_padding;                  // samples the decoder drops at the start
  std::vector<std::uint8_t> extradata;  // AudioSpecificConfig, OpusHead
};

// A container packet: its bytes and its length in samples of the
// container's rate.
struct Packet {
  std::span<const std::uint8_t> bytes;
  std::int64_t samples;
};

// G.726 codes carried from one frame to the next while they are repacked,
// the bytes of a PCM sample split across frames, and the bytes of the packet
// they make.
struct BitCarry {
  ZelFramingG726Repacker repacker;
  std::vector<std::uint8_t> partial_sample;
  std::vector<std::uint8_t> scratch;
};

struct PacketHandling {
  // Container parameters; for AAC the first frame's ADTS header, when
  // there is one, gives the audio object type.
  CodecSetup (*setup)(const StreamFormat &format, std::span<const std::uint8_t> first_frame);
  // Samples in one frame; 0 for a frame the codec cannot have produced.
  std::int64_t (*samples)(const StreamFormat &format, std::span<const std::uint8_t> frame);
  // The frame as a packet; throws a Failure for a frame the codec cannot
  // have produced.
  Packet (*packet)(const StreamFormat &format, std::span<const std::uint8_t> frame,
                   BitCarry &carry);
};

// Samples of a fixed number of bits, passed on as they come (raw, G.711),
// in whole samples: the bytes of one split across frames wait for the rest.
extern const PacketHandling kPcmPackets;
// G.726, repacked from RFC 3551 order to the most-significant-bits-first
// order of the WAV and Matroska mapping; a code split across two frames is
// carried over.
extern const PacketHandling kG726Packets;
// AAC with an ADTS header per frame, which the container does not keep.
extern const PacketHandling kAdtsPackets;
// One Opus packet a frame.
extern const PacketHandling kOpusPackets;

// Turns the daemon's frames into container packets.
class PacketMaker {
 public:
  explicit PacketMaker(const StreamFormat &format) : format_(format) {
    zel_framing_g726_init(&carry_.repacker, static_cast<unsigned>(format.bits_per_sample));
  }
  Packet make(std::span<const std::uint8_t> frame) {
    return format_.packets->packet(format_, frame, carry_);
  }

 private:
  StreamFormat format_;
  BitCarry carry_;
};

}  // namespace zelaudio::cli
