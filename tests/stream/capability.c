/*
 * Carries channel capabilities between the C++ tests and the library as plain ints.
 */
#include "capability.h"

ZELAudioStream *open_opus_with_capability(gint bitrate, gint samplerate, gint source,
                                          gint capability, GError **error) {
  return zel_audio_open_opus_stream(bitrate, samplerate, source,
                                    (ZELAudioChannelCapability)capability, error);
}

gint stream_capability(ZELAudioStream *stream) {
  ZELAudioChannelCapability capability = ZEL_AUDIO_CHANNEL_MONO;
  /* A stream whose capability really is G_MININT would look the same as a refusal. */
  if (!zel_audio_stream_get_channel_capability(stream, &capability)) return G_MININT;
  return (gint)capability;
}
