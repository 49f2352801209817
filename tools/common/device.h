// Facts of the device that the tools, their tests and benchmarks share: where
// the media daemon listens and the names the wire gives the codecs. How the
// codecs frame their audio is codec_framing.h's.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "daemon_socket.h"

namespace zelaudio::tools {

// The daemon's socket and the folder it lives in.
inline constexpr char kDaemonSocketDir[] = ZELAUDIO_DAEMON_SOCKET_DIR;
inline constexpr char kDaemonSocketPath[] = ZELAUDIO_DAEMON_SOCKET_PATH;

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

static_assert(codec_number("opus") == 4 && !codec_number("OPUS") && !codec_number("pcm"));

}  // namespace zelaudio::tools
