// The client side of the media daemon's line protocol, on one connection.
#pragma once

#include <zelaudio.h>

namespace zelaudio {

// Allocates a received frame's payload; the frame releases it with free().
using PayloadAllocator = gpointer (*)(gsize size);

// One stream's connection to the daemon, as its caller sees it: the socket
// and where the payloads it receives go.
struct Connection {
  int fd;                     // socket to the daemon, -1 when none
  PayloadAllocator allocate;  // chosen by the caller for its stream's codec
};

// Connects to the daemon and opens service with the parameter string, which
// must each fit one line; stores the acknowledged socket in connection.fd,
// or -1. TRUE when the daemon acknowledged with "OK".
gboolean open_connection(Connection &connection, const gchar *service, const gchar *parameters);

// Sends PULL; TRUE when it went out.
gboolean send_pull(const Connection &connection);

// Sends CLOSE and closes the socket whatever the send gave, leaving fd at
// -1; TRUE when the command went out. Without a socket it sends and closes
// nothing and gives FALSE.
gboolean send_close(Connection &connection);

// Why a receive gave no frame.
enum class NoFrame {
  kNone,      // a frame came
  kNoHeader,  // the connection ended or failed before a whole header
  kEmpty,     // the header announced 0 bytes; the connection stays in step
  kNoBuffer,  // no buffer of the announced size could be had; the payload is left unread
  kCutShort,  // the header came whole and its payload did not
};

// What the answer to one PULL gave: a frame, which the caller owns, or why
// none came.
struct Receipt {
  ZELAudioFrame *frame;  // NULL unless why is kNone
  NoFrame why;
  gsize announced;  // payload bytes the header announced, 0 without a header
  gsize arrived;    // of those, the bytes received
};

// Receives the frame that answers a PULL.
Receipt receive_frame(const Connection &connection);

}  // namespace zelaudio
