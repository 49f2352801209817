#ifndef __GST_ZEL_AUDIO_SRC_H__
#define __GST_ZEL_AUDIO_SRC_H__

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include "codec_framing.h"
#include "gstzelaudioformat.h"
#include "gstzelaudioreader.h"

G_BEGIN_DECLS

/* The codec property: one of the library's codecs, or none, which leaves
 * the choice to the downstream caps. */
typedef enum {
  GST_ZEL_AUDIO_SRC_CODEC_AUTO = -1,
  GST_ZEL_AUDIO_SRC_CODEC_RAW = ZEL_AUDIO_CODEC_RAW,
  GST_ZEL_AUDIO_SRC_CODEC_G711 = ZEL_AUDIO_CODEC_G711,
  GST_ZEL_AUDIO_SRC_CODEC_G726 = ZEL_AUDIO_CODEC_G726,
  GST_ZEL_AUDIO_SRC_CODEC_AAC = ZEL_AUDIO_CODEC_AAC,
  GST_ZEL_AUDIO_SRC_CODEC_OPUS = ZEL_AUDIO_CODEC_OPUS
} GstZelAudioSrcCodec;

#define GST_TYPE_ZEL_AUDIO_SRC (gst_zel_audio_src_get_type())
G_DECLARE_FINAL_TYPE(GstZelAudioSrc, gst_zel_audio_src, GST, ZEL_AUDIO_SRC, GstPushSrc)

struct _GstZelAudioSrc {
  GstPushSrc parent;

  /* Properties, under the object lock. */
  GstZelAudioSrcCodec codec;
  gint bitrate;
  gint samplerate;
  gint source;
  ZELAudioChannelCapability channels;
  GstZelAudioG711Law g711_law;
  guint timeout; /* seconds without a frame taken as a daemon that stopped; 0: never */
  gboolean provide_clock;

  GstClock *clock; /* the capture clock that the element provides */
  /* A reader left behind by stop, its open or pull not answered yet; under
   * the state lock. While it waits, a start is refused. */
  GstZelAudioReader *left_behind;

  /* Between start and stop. */
  GstZelAudioReader *reader; /* also under the object lock, for unlock */
  GstZelAudioStreamInfo info;
  ZelFramingG726Repacker g726; /* a G.726 stream's codes, carried across frames */
  GstCaps *caps;               /* once the stream is open */
  GstClockTime next_pts;       /* where the next frame continues the stream */
  GstClockTime next_capture;   /* the capture time (in ns) that continues the last frame */
  guint64 offset;              /* samples pushed */
  GstClockTime frame_duration; /* the latency reported */
};

GST_ELEMENT_REGISTER_DECLARE(zelaudiosrc)

G_END_DECLS

#endif /* __GST_ZEL_AUDIO_SRC_H__ */
