// The stream layer's side of the transport: what a stream's connection is,
// and the exported building blocks that work on a stream record.
#include "stream/connection.h"

#include <cstdlib>

#include "frame/frame.h"

namespace zelaudio {

Connection connection_of(const _ZELAudioStream &stream) {
  return Connection{stream.connection,
                    stream.codec == ZEL_AUDIO_CODEC_RAW ? allocate_aligned : malloc};
}

gboolean connect_stream(_ZELAudioStream &stream, const gchar *service, const gchar *parameters) {
  Connection connection = connection_of(stream);
  const gboolean opened = open_connection(connection, service, parameters);
  stream.connection = connection.fd;
  return opened;
}

gboolean send_pull(_ZELAudioStream *stream) {
  return send_pull(connection_of(*stream));
}

gboolean send_close(_ZELAudioStream *stream) {
  Connection connection = connection_of(*stream);
  const gboolean sent = send_close(connection);
  stream->connection = connection.fd;
  return sent;
}

Receipt receive_frame(const _ZELAudioStream &stream) {
  return receive_frame(connection_of(stream));
}

}  // namespace zelaudio

extern "C" {

gboolean zel_audio_connect(ZELAudioStream *stream, gchar *service, gchar *parameters) noexcept {
  if (stream == nullptr) return FALSE;
  return zelaudio::connect_stream(*stream, service, parameters);
}

ZELAudioFrame *read_audio_frame(ZELAudioStream *stream) noexcept {
  return stream != nullptr ? zelaudio::receive_frame(*stream).frame : nullptr;
}

}  // extern "C"
