// The capture stream record behind the opaque ZELAudioStream handle.
#pragma once

#include <zelaudio.h>

struct _ZELAudioStream {
  gint bit_depth;                                // bits per sample reported to the application
  gint source;                                   // audio source number
  ZELAudioChannelCapability channel_capability;  // as requested
  gint samplerate;                               // Hz, after defaults
  gint bitrate;                                  // bit/s, after defaults
  gint period_time;                              // microseconds; 64000 for every stream
  ZELAudioCodec codec;                           // the stream's codec
  gint connection;                               // socket to the daemon, -1 when none
};
