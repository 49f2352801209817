// Facts of the device that the tools, their tests and benchmarks share: where
// the media daemon listens, the names the wire gives the codecs, and the
// sample rates an ADTS header can name.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace zelaudio::tools {

// The daemon's socket and the folder it lives in.
inline constexpr char kDaemonSocketDir[] = "/var/run/kestrel";
inline constexpr char kDaemonSocketPath[] = "/var/run/kestrel/mdpsock";

static_assert(std::string_view(kDaemonSocketPath).starts_with(kDaemonSocketDir) &&
              kDaemonSocketPath[sizeof kDaemonSocketDir - 1] == '/');

// The codecs' wire names, indexed by the codec's number (ZELAudioCodec).
inline constexpr std::array<std::string_view, 5> kCodecWireNames{"raw", "g711", "g726", "aac",
                                                                 "opus"};

// The index of a wire name, or nothing for any other text.
constexpr std::optional<int> codec_number(std::string_view wire_name) {
  for (std::size_t i = 0; i < kCodecWireNames.size(); ++i)
    if (kCodecWireNames[i] == wire_name) return static_cast<int>(i);
  return std::nullopt;
}

// The sampling-frequency index of ISO 14496-3 (ADTS headers and
// AudioSpecificConfig), in the order of the standard's table.
inline constexpr std::array<int, 13> kAdtsSampleRates{
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// The index of a sample rate, or nothing for a rate without one.
constexpr std::optional<int> adts_rate_index(int sample_rate) {
  const auto *found = std::find(kAdtsSampleRates.begin(), kAdtsSampleRates.end(), sample_rate);
  if (found == kAdtsSampleRates.end()) return std::nullopt;
  return static_cast<int>(found - kAdtsSampleRates.begin());
}

static_assert(codec_number("opus") == 4 && !codec_number("OPUS") && adts_rate_index(48000) == 3 &&
              adts_rate_index(8000) == 11 && !adts_rate_index(44000));

}  // namespace zelaudio::tools
