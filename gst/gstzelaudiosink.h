#ifndef __GST_ZEL_AUDIO_SINK_H__
#define __GST_ZEL_AUDIO_SINK_H__

#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <zelaudio.h>

#include "gstzelaudiohistory.h"

G_BEGIN_DECLS

#define GST_TYPE_ZEL_AUDIO_SINK (gst_zel_audio_sink_get_type())
G_DECLARE_FINAL_TYPE(GstZelAudioSink, gst_zel_audio_sink, GST, ZEL_AUDIO_SINK, GstAudioSink)

struct _GstZelAudioSink {
  GstAudioSink parent;

  gint device; /* property, read and written atomically */

  /* The output, from prepare to unprepare. The ring buffer's thread writes
   * to it without the lock; delay and reset come from other threads and
   * hold `lock`, which unprepare takes to close it. */
  GMutex lock;
  GCond dropped; /* signalled by a drop, for a write that waits for room */
  guint drops;   /* drops so far */
  ZELAudioOutput *output;
  gchar *device_name; /* for messages, from open on */
  gint bytes_per_frame;
  gint rate;
  glong fill_frames; /* what the device is let hold while it plays */
  gboolean playing;  /* the device was seen to play since it was opened or dropped */
  glong given;       /* until then, what it held after the last write */

  /* The device cannot pause: a pause drops what it holds and keeps it, to
   * be given again before anything else on resuming. */
  GstZelAudioHistory *history; /* what the device was given last */
  GByteArray *owed;            /* audio the ring buffer counts as played and the
                                  device has not played, to give first */
  gboolean keeping;            /* the last drop kept what the device held */
  guint8 *chunk;               /* owed audio being given, a segment at most */
  gsize chunk_size;
};

GST_ELEMENT_REGISTER_DECLARE(zelaudiosink)

G_END_DECLS

#endif /* __GST_ZEL_AUDIO_SINK_H__ */
