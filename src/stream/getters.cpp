// Read-only accessors of an open stream.
#include <zelaudio.h>

#include "stream/record.h"

extern "C" {

gint zel_audio_stream_get_bitrate(ZELAudioStream *stream) noexcept {
  return stream != nullptr ? stream->bitrate : 0;
}

gint zel_audio_stream_get_samplerate(ZELAudioStream *stream) noexcept {
  return stream != nullptr ? stream->samplerate : 0;
}

// The value comes from resolving: 16 for PCM, AAC and Opus, 8 for G.711, and bitrate / 8000 for
// G.726.
gint zel_audio_stream_get_bit_depth(ZELAudioStream *stream) noexcept {
  return stream != nullptr ? stream->bit_depth : 0;
}

gint zel_audio_stream_get_period_time(ZELAudioStream *stream) noexcept {
  // The record holds microseconds, so the stored 64000 is reported as 64 milliseconds.
  return stream != nullptr ? stream->period_time / 1000 : 0;
}

gboolean zel_audio_stream_get_codec(ZELAudioStream *stream, ZELAudioCodec *codec) noexcept {
  // FALSE leaves *codec untouched, so a caller must check the result before reading it; a plain
  // return value could not tell a failure from a codec.
  if (stream == nullptr || codec == nullptr) return FALSE;
  *codec = stream->codec;
  return TRUE;
}

gboolean zel_audio_stream_get_channel_capability(ZELAudioStream *stream,
                                                 ZELAudioChannelCapability *capability) noexcept {
  if (stream == nullptr || capability == nullptr) return FALSE;
  *capability = stream->channel_capability;
  return TRUE;
}

}  // extern "C"
