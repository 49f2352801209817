/*
 * Holds the fixed table that ties each codec to its wire name, accepted options, open call,
 * default container and packet handling. Rows are found by enum value through traits or by name
 * through traits_by_name, and both return into the static table, so the results stay valid for the
 * whole run. The small open functions give the library's differing open calls one signature, so
 * that callers can open any codec through its row.
 */
#include "codec_traits.h"

#include <array>
#include <string>

#include "device.h"

namespace zelaudio::cli {
namespace {

constexpr std::string_view wire_name(ZELAudioCodec codec) {
  return tools::kCodecWireNames[static_cast<std::size_t>(codec)];
}

// Each wrapper passes on only the settings its library call accepts, and the argument order
// differs from call to call. A setting that is not passed has no effect, which the option bits in
// the table reflect.
ZELAudioStream *open_raw(const OpenSettings &r, GError **error) {
  return zel_audio_open_pcm_16_stream(r.source, r.samplerate, r.channels, error);
}
ZELAudioStream *open_g711(const OpenSettings &r, GError **error) {
  return zel_audio_open_g711_stream(r.source, error);
}
ZELAudioStream *open_g726(const OpenSettings &r, GError **error) {
  return zel_audio_open_g726_stream(r.bitrate, r.source, error);
}
ZELAudioStream *open_aac(const OpenSettings &r, GError **error) {
  return zel_audio_open_aac_stream(r.bitrate, r.samplerate, r.source, r.channels, error);
}
ZELAudioStream *open_opus(const OpenSettings &r, GError **error) {
  return zel_audio_open_opus_stream(r.bitrate, r.samplerate, r.source, r.channels, error);
}

constexpr std::array<CodecTraits, 5> kCodecs{{
    {ZEL_AUDIO_CODEC_RAW, wire_name(ZEL_AUDIO_CODEC_RAW), kTakesRate | kTakesStereo, open_raw,
     Container::kWav, AV_CODEC_ID_PCM_S16LE, &kPcmPackets, 16, 0},
    {ZEL_AUDIO_CODEC_G711, wire_name(ZEL_AUDIO_CODEC_G711), kTakesG711Law, open_g711,
     Container::kWav, AV_CODEC_ID_PCM_MULAW, &kPcmPackets, 8, 0},
    {ZEL_AUDIO_CODEC_G726, wire_name(ZEL_AUDIO_CODEC_G726), kTakesBitrate, open_g726,
     Container::kWav, AV_CODEC_ID_ADPCM_G726, &kG726Packets, kBitsFromBitrate, 0},
    {ZEL_AUDIO_CODEC_AAC, wire_name(ZEL_AUDIO_CODEC_AAC), kTakesRate | kTakesBitrate | kTakesStereo,
     open_aac, Container::kAdts, AV_CODEC_ID_AAC, &kAdtsPackets, 0, 0},
    {ZEL_AUDIO_CODEC_OPUS, wire_name(ZEL_AUDIO_CODEC_OPUS),
     kTakesRate | kTakesBitrate | kTakesStereo, open_opus, Container::kOgg, AV_CODEC_ID_OPUS,
     &kOpusPackets, 0, ZEL_FRAMING_OPUS_RATE},
}};

// Both lookups by enum value, in wire_name and in traits, depend on these two checks: equal
// lengths, and row i describing codec i. A row added out of order stops the build.
static_assert(kCodecs.size() == tools::kCodecWireNames.size());
static_assert(
    [] {
      for (std::size_t i = 0; i < kCodecs.size(); ++i)
        if (static_cast<std::size_t>(kCodecs[i].codec) != i) return false;
      return true;
    }(),
    "rows in the order of ZELAudioCodec");

}  // namespace

std::span<const CodecTraits> codec_table() {
  return kCodecs;
}

// at() throws std::out_of_range for a value outside the table instead of reading past it.
const CodecTraits &traits(ZELAudioCodec codec) {
  return kCodecs.at(static_cast<std::size_t>(codec));
}

// The match is exact and case-sensitive; nullptr means that no codec has this name.
const CodecTraits *traits_by_name(std::string_view name) {
  for (const auto &row : kCodecs)
    if (row.name == name) return &row;
  return nullptr;
}

std::string codec_list() {
  std::string text;
  for (std::size_t i = 0; i < kCodecs.size(); ++i) {
    if (i > 0) text += i + 1 == kCodecs.size() ? " or " : ", ";
    text += kCodecs[i].name;
  }
  return text;
}

}  // namespace zelaudio::cli
