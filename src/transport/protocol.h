// The commands the library sends on an open stream's socket.
#pragma once

#include "stream/record.h"

namespace zelaudio {

// Sends PULL; TRUE when it went out.
gboolean send_pull(_ZELAudioStream *stream);

// Sends CLOSE and closes the socket whatever the send gave; TRUE when the
// command went out. A stream without a connection sends and closes nothing.
gboolean send_close(_ZELAudioStream *stream);

}  // namespace zelaudio
