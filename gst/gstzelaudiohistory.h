/* The last bytes given to a device, up to a capacity: what a sink takes
 * back from a device that cannot pause, to give it again on resuming. Not
 * locked: its owner's lock guards it. */
#ifndef __GST_ZEL_AUDIO_HISTORY_H__
#define __GST_ZEL_AUDIO_HISTORY_H__

#include <glib.h>

G_BEGIN_DECLS

typedef struct _GstZelAudioHistory GstZelAudioHistory;

/* An empty history that keeps the last `capacity` bytes; free it with
 * gst_zel_audio_history_free. */
GstZelAudioHistory *gst_zel_audio_history_new(gsize capacity);
void gst_zel_audio_history_free(GstZelAudioHistory *history);

void gst_zel_audio_history_append(GstZelAudioHistory *history, const guint8 *data, gsize size);

/* Puts the last `size` bytes, or all it keeps where it keeps less, in front
 * of what `into` holds, and forgets everything. The number of bytes put. */
gsize gst_zel_audio_history_take_last(GstZelAudioHistory *history, gsize size, GByteArray *into);

void gst_zel_audio_history_clear(GstZelAudioHistory *history);

G_END_DECLS

#endif /* __GST_ZEL_AUDIO_HISTORY_H__ */
