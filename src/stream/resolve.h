// Defaults of each codec and the parameter string that OPEN carries.
#pragma once

#include <zelaudio.h>

#include "stream/record.h"

namespace zelaudio {

// A record formed from the open call's arguments: bit depth 16, period time
// 64000, no connection, nothing resolved yet.
_ZELAudioStream form_stream(ZELAudioCodec codec, gint bitrate, gint samplerate, gint source,
                            ZELAudioChannelCapability channel_capability);

// Applies the codec's defaults to the record and returns the parameter
// string (free with g_free). Never fails and never rejects a value.
gchar *resolve_stream(_ZELAudioStream &stream);

}  // namespace zelaudio
