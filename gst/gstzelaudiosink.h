#ifndef __GST_ZEL_AUDIO_SINK_H__
#define __GST_ZEL_AUDIO_SINK_H__

#include <gst/audio/audio.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <zelaudio.h>

G_BEGIN_DECLS

#define GST_TYPE_ZEL_AUDIO_SINK (gst_zel_audio_sink_get_type())
G_DECLARE_FINAL_TYPE(GstZelAudioSink, gst_zel_audio_sink, GST, ZEL_AUDIO_SINK, GstBaseSink)

struct _GstZelAudioSink {
  GstBaseSink parent;

  gint device; /* property, under the object lock */

  /* On the streaming thread. */
  ZELAudioOutput *output;
  GstAudioInfo info; /* of the caps set; the output is opened for it */
  gboolean have_info;
};

GST_ELEMENT_REGISTER_DECLARE(zelaudiosink)

G_END_DECLS

#endif /* __GST_ZEL_AUDIO_SINK_H__ */
