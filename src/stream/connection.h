// A stream record's connection to the daemon, through the transport.
#pragma once

#include <zelaudio.h>

#include "stream/record.h"
#include "transport/protocol.h"

namespace zelaudio {

// The stream's socket, with payloads allocated as its codec needs: 16-byte
// aligned for raw PCM, malloc otherwise.
Connection connection_of(const _ZELAudioStream &stream);

// Opens service on a new connection and keeps its socket in the record
// (-1 when refused or failed); TRUE when the daemon acknowledged.
gboolean connect_stream(_ZELAudioStream &stream, const gchar *service, const gchar *parameters);

// Sends PULL on the stream's socket; TRUE when it went out.
gboolean send_pull(_ZELAudioStream *stream);

// Sends CLOSE and closes the stream's socket, leaving the record without
// one; TRUE when the command went out.
gboolean send_close(_ZELAudioStream *stream);

// Receives the frame that answers a PULL on the stream's socket.
Receipt receive_frame(const _ZELAudioStream &stream);

}  // namespace zelaudio
