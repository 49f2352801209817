/* Opens an output with a channel capability given as a plain integer, as a C
 * application may: in C an enumeration holds any value of its integer type,
 * while in C++ a value outside the enumerators' range is undefined. */
#include "channel_value.h"

ZELAudioOutput *open_output_with_channel_value(gint device, gint samplerate, gint capability,
                                               GError **error) {
  return zel_audio_open_output_pcm_16(device, samplerate, (ZELAudioChannelCapability)capability,
                                      error);
}
