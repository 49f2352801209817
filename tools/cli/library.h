// Owners for the library's handles, and the names of its channel
// capabilities.
#pragma once

#include <zelaudio.h>

#include <memory>
#include <string_view>

#include "capability_lists.h"

namespace zelaudio::cli {

// The null error pointer discards a failed close, which a deleter could not report; unique_ptr
// skips the call for an empty handle.
struct StreamCloser {
  void operator()(ZELAudioStream *stream) const { zel_audio_stream_close(stream, nullptr); }
};
using StreamHandle = std::unique_ptr<ZELAudioStream, StreamCloser>;

struct FrameDeleter {
  void operator()(ZELAudioFrame *frame) const { zel_audio_frame_free(frame); }
};
using FrameHandle = std::unique_ptr<ZELAudioFrame, FrameDeleter>;

// Closes the output when an exception unwinds; on a normal end run_play releases the handle and
// closes it itself, to see the error.
struct OutputCloser {
  void operator()(ZELAudioOutput *output) const { zel_audio_output_close_pcm_16(output, nullptr); }
};
using OutputHandle = std::unique_ptr<ZELAudioOutput, OutputCloser>;

using tools::GArray;

// Relies on the enumerators counting up from mono at 0, so that stereo at 1 gives 2.
constexpr int channel_count(ZELAudioChannelCapability capability) {
  return static_cast<int>(capability) + 1;
}

constexpr std::string_view channel_name(ZELAudioChannelCapability capability) {
  return capability == ZEL_AUDIO_CHANNEL_MONO     ? "mono"
         : capability == ZEL_AUDIO_CHANNEL_STEREO ? "stereo"
                                                  : "unknown";
}

}  // namespace zelaudio::cli
