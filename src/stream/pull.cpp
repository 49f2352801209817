// Pulling frames from an open stream and closing it.
#include <zelaudio.h>

#include "core/error.h"
#include "stream/connection.h"
#include "stream/record.h"

namespace zelaudio {
namespace {

// One PULL exchange: the frame that answers it, or NULL with the error.
ZELAudioFrame *pull_frame(_ZELAudioStream &stream, GError **error) {
  if (!send_pull(&stream)) {
    g_set_error_literal(error, error_domain(), ZEL_AUDIO_ERROR_CONNECTION,
                        "Can not connect to audio source");
    return nullptr;
  }
  const Receipt receipt = receive_frame(stream);
  if (receipt.why == NoFrame::kCutShort)
    g_set_error(error, error_domain(), ZEL_AUDIO_ERROR_FRAME_CUT_SHORT,
                "Audio frame cut short: %" G_GSIZE_FORMAT " of %" G_GSIZE_FORMAT " bytes arrived",
                receipt.arrived, receipt.announced);
  else if (receipt.frame == nullptr)
    g_set_error_literal(error, error_domain(), ZEL_AUDIO_ERROR_GENERIC,
                        "Could not get audio frame");
  return receipt.frame;
}

// Sends CLOSE and releases the record whether or not the daemon was told.
gboolean close_stream(_ZELAudioStream *stream, GError **error) {
  const gboolean sent = send_close(stream);
  g_free(stream);
  if (!sent)
    g_set_error_literal(error, error_domain(), ZEL_AUDIO_ERROR_CONNECTION,
                        "Could not close the stream");
  return sent;
}

}  // namespace
}  // namespace zelaudio

extern "C" {

ZELAudioFrame *zel_audio_stream_get_frame(ZELAudioStream *stream, GError **error) noexcept {
  if (stream == nullptr) {
    zelaudio::set_null_parameter(error);
    return nullptr;
  }
  return zelaudio::pull_frame(*stream, error);
}

gboolean zel_audio_stream_close(ZELAudioStream *stream, GError **error) noexcept {
  if (stream == nullptr) {
    zelaudio::set_null_parameter(error);
    return FALSE;
  }
  return zelaudio::close_stream(stream, error);
}

}  // extern "C"
