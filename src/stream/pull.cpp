// Pulling frames from an open stream and closing it.
#include <zelaudio.h>

#include "core/error.h"
#include "stream/connection.h"
#include "stream/record.h"

extern "C" {

ZELAudioFrame *zel_audio_stream_get_frame(ZELAudioStream *stream, GError **error) noexcept {
  if (stream == nullptr) {
    zelaudio::set_null_parameter(error);
    return nullptr;
  }
  if (!zelaudio::send_pull(stream)) {
    g_set_error_literal(error, zelaudio::error_domain(), ZEL_AUDIO_ERROR_CONNECTION,
                        "Can not connect to audio source");
    return nullptr;
  }
  ZELAudioFrame *frame = zelaudio::receive_frame(*stream);
  if (frame == nullptr)
    g_set_error_literal(error, zelaudio::error_domain(), ZEL_AUDIO_ERROR_GENERIC,
                        "Could not get audio frame");
  return frame;
}

gboolean zel_audio_stream_close(ZELAudioStream *stream, GError **error) noexcept {
  if (stream == nullptr) {
    zelaudio::set_null_parameter(error);
    return FALSE;
  }
  const gboolean sent = zelaudio::send_close(stream);
  g_free(stream);
  if (!sent)
    g_set_error_literal(error, zelaudio::error_domain(), ZEL_AUDIO_ERROR_CONNECTION,
                        "Could not close the stream");
  return sent;
}

}  // extern "C"
