// The device's fixed knowledge of codecs, sample rates and bit rates. The
// capability queries and the open diagnosis both read these tables.
#pragma once

#include <zelaudio.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>

namespace zelaudio {

inline constexpr std::array<gint, 4> kSampleRates{8000, 16000, 32000, 48000};
inline constexpr std::array<gint, 8> kBitRates{8000,  12000, 16000, 24000,
                                               32000, 48000, 64000, 128000};

struct CodecInfo {
  const char *wire_name;
  std::span<const gint> sample_rates;
  std::span<const gint> bit_rates;  // empty: the window of the sample rate applies
};

inline constexpr std::array<gint, 1> kNarrowbandRate{8000};
inline constexpr std::array<gint, 1> kRawBitRate{768000};
inline constexpr std::array<gint, 1> kG711BitRate{64000};
inline constexpr std::array<gint, 2> kG726BitRates{24000, 32000};

inline constexpr std::array<CodecInfo, 5> kCodecs{{
    {"raw", kSampleRates, kRawBitRate},
    {"g711", kNarrowbandRate, kG711BitRate},
    {"g726", kNarrowbandRate, kG726BitRates},
    {"aac", kSampleRates, {}},
    {"opus", kSampleRates, {}},
}};

// Bit-rate window of AAC and Opus at one sample rate: kBitRates[first, end).
struct BitRateWindow {
  gint sample_rate;
  std::size_t first;
  std::size_t end;
};

inline constexpr std::array<BitRateWindow, 4> kWindows{{
    {8000, 0, 5},
    {16000, 1, 7},
    {32000, 2, 8},
    {48000, 4, 8},
}};

// True for the five identifiers; negative values compare as unsigned.
constexpr bool codec_is_known(ZELAudioCodec codec) {
  return static_cast<guint>(codec) < kCodecs.size();
}

// Wire name of a known codec identifier.
constexpr const char *codec_wire_name(ZELAudioCodec codec) {
  return kCodecs[static_cast<guint>(codec)].wire_name;
}

// A 64-bit intermediate result clamped to the range of gint.
constexpr gint saturate(gint64 value) {
  return value > G_MAXINT ? G_MAXINT : value < G_MININT ? G_MININT : static_cast<gint>(value);
}

// Channels of a capability (capability + 1), saturated; the enumeration is
// read as the signed 32-bit value the caller passed.
constexpr gint channel_count(ZELAudioChannelCapability capability) {
  return saturate(gint64{static_cast<gint>(capability)} + 1);
}

// Bit rates that AAC and Opus accept at sample_rate; nothing without a window.
std::optional<std::span<const gint>> bitrate_window(gint sample_rate);

// TRUE for a rate of the sample-rate table; otherwise code 6 naming the rate
// and the codec's wire name.
gboolean check_samplerate(ZELAudioCodec codec, gint samplerate, GError **error);

}  // namespace zelaudio
