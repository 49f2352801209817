// What the tool knows about each of the device's codecs, one row a codec:
// its name, the options its open call takes, the call itself, the container
// it goes into by default, how its frames become container packets, and
// its bits per sample.
#pragma once

#include <zelaudio.h>

#include <span>
#include <string_view>

#include "codec_packets.h"

namespace zelaudio::cli {

enum class Container { kWav, kAdts, kOgg, kMatroska, kBare };

// What the user asked to open; 0 and -1 leave the choice to the library.
struct OpenSettings {
  gint source = -1;
  gint samplerate = 0;
  gint bitrate = 0;
  ZELAudioChannelCapability channels = ZEL_AUDIO_CHANNEL_MONO;
};

// The options of `record` that a codec takes, as bits.
enum CodecOption : unsigned {
  kTakesRate = 1u << 0,
  kTakesBitrate = 1u << 1,
  kTakesStereo = 1u << 2,
  kTakesG711Law = 1u << 3,
};

// Bits per sample that follow from the stream's bit rate and sample rate.
inline constexpr int kBitsFromBitrate = -1;

struct CodecTraits {
  ZELAudioCodec codec;
  std::string_view name;  // the wire name, also what --codec takes
  unsigned options;       // CodecOption bits
  ZELAudioStream *(*open)(const OpenSettings &request, GError **error);
  Container container;            // the default, also for a pipe
  AVCodecID id;                   // in the container (G.711: mu-law)
  const PacketHandling *packets;  // how frames become packets
  int bits_per_sample;            // 0 for a compressed codec
  int coded_rate;                 // the container's rate; 0: the stream's
};

std::span<const CodecTraits> codec_table();

const CodecTraits &traits(ZELAudioCodec codec);
const CodecTraits *traits_by_name(std::string_view name);

// "raw, g711, g726, aac or opus" for messages.
std::string codec_list();

}  // namespace zelaudio::cli
