/* A C entry for channel capabilities outside the enumeration's values. */
#ifndef ZELAUDIO_TESTS_CHANNEL_VALUE_H
#define ZELAUDIO_TESTS_CHANNEL_VALUE_H

#include <zelaudio.h>

G_BEGIN_DECLS

ZELAudioOutput *open_output_with_channel_value(gint device, gint samplerate, gint capability,
                                               GError **error);

G_END_DECLS

#endif
