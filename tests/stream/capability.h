/* Channel capabilities outside the enumeration, as a C application may
 * pass them. In C any int value of an enumeration type is well defined; in
 * C++ a value outside its range is not, so the tests hand such values over
 * and read them back only through these C functions. */
#ifndef ZELAUDIO_TEST_CAPABILITY_H
#define ZELAUDIO_TEST_CAPABILITY_H

#include <zelaudio.h>

G_BEGIN_DECLS

ZELAudioStream *open_opus_with_capability(gint bitrate, gint samplerate, gint source,
                                          gint capability, GError **error);

/* The stream's channel capability through the public getter, as an int;
 * G_MININT when the getter refuses. */
gint stream_capability(ZELAudioStream *stream);

G_END_DECLS

#endif
