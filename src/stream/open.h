// The common routine behind the five open calls.
#pragma once

#include <zelaudio.h>

namespace zelaudio {

// Forms and resolves a stream and connects it to the daemon; on a refusal
// reports the cause diagnosed from the resolved values. NULL on failure.
ZELAudioStream *open_stream(ZELAudioCodec codec, gint bitrate, gint samplerate, gint source,
                            ZELAudioChannelCapability channel_capability, GError **error);

// Sets the one error that explains why the daemon refused the stream.
void diagnose_refusal(const _ZELAudioStream &stream, GError **error);

}  // namespace zelaudio
