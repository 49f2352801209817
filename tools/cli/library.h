// Owners for the library's handles and a few facts about its codecs that
// the tool needs to name them and to put their frames into containers.
#pragma once

#include <zelaudio.h>

#include "device.h"

#include <array>
#include <memory>
#include <optional>
#include <string_view>

namespace zelaudio::cli {

struct StreamCloser {
  void operator()(ZELAudioStream *stream) const { zel_audio_stream_close(stream, nullptr); }
};
using StreamHandle = std::unique_ptr<ZELAudioStream, StreamCloser>;

struct FrameDeleter {
  void operator()(ZELAudioFrame *frame) const { zel_audio_frame_free(frame); }
};
using FrameHandle = std::unique_ptr<ZELAudioFrame, FrameDeleter>;

struct OutputCloser {
  void operator()(ZELAudioOutput *output) const { zel_audio_output_close_pcm_16(output, nullptr); }
};
using OutputHandle = std::unique_ptr<ZELAudioOutput, OutputCloser>;

template <typename T>
struct GFreeDeleter {
  void operator()(T *p) const { g_free(p); }
};
template <typename T>
using GArray = std::unique_ptr<T[], GFreeDeleter<T>>;

// The codec's wire name, which is also its name on the command line.
constexpr std::string_view codec_name(ZELAudioCodec codec) {
  const auto index = static_cast<std::size_t>(codec);
  return index < tools::kCodecWireNames.size() ? tools::kCodecWireNames[index] : "unknown";
}

constexpr std::optional<ZELAudioCodec> codec_by_name(std::string_view name) {
  if (const auto number = tools::codec_number(name)) return static_cast<ZELAudioCodec>(*number);
  return std::nullopt;
}

constexpr int channel_count(ZELAudioChannelCapability capability) {
  return static_cast<int>(capability) + 1;
}

constexpr std::string_view channel_name(ZELAudioChannelCapability capability) {
  return capability == ZEL_AUDIO_CHANNEL_MONO     ? "mono"
         : capability == ZEL_AUDIO_CHANNEL_STEREO ? "stereo"
                                                  : "unknown";
}

}  // namespace zelaudio::cli
