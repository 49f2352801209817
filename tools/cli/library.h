// Owners for the library's handles and a few facts about its codecs that
// the tool needs to name them and to put their frames into containers.
#pragma once

#include <zelaudio.h>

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

struct CodecName {
  ZELAudioCodec codec;
  std::string_view name;
};

inline constexpr std::array<CodecName, 5> kCodecNames{{
    {ZEL_AUDIO_CODEC_RAW, "raw"},
    {ZEL_AUDIO_CODEC_G711, "g711"},
    {ZEL_AUDIO_CODEC_G726, "g726"},
    {ZEL_AUDIO_CODEC_AAC, "aac"},
    {ZEL_AUDIO_CODEC_OPUS, "opus"},
}};

constexpr std::string_view codec_name(ZELAudioCodec codec) {
  for (const auto &entry : kCodecNames)
    if (entry.codec == codec) return entry.name;
  return "unknown";
}

constexpr std::optional<ZELAudioCodec> codec_by_name(std::string_view name) {
  for (const auto &entry : kCodecNames)
    if (entry.name == name) return entry.codec;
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
