/* What the elements derive from the library's capability queries and from
 * the frames themselves: caps and frame lengths. */
#ifndef __GST_ZEL_AUDIO_FORMAT_H__
#define __GST_ZEL_AUDIO_FORMAT_H__

#include <gst/gst.h>
#include <zelaudio.h>

G_BEGIN_DECLS

/* The two companding laws a G.711 stream may carry; the daemon decides
 * which, so the element is told. */
typedef enum { GST_ZEL_AUDIO_G711_LAW_MU = 0, GST_ZEL_AUDIO_G711_LAW_A = 1 } GstZelAudioG711Law;

/* What an opened capture stream reports about itself. */
typedef struct {
  ZELAudioCodec codec;
  gint samplerate;
  gint bitrate;
  gint channels;
  gint period_ms;
} GstZelAudioStreamInfo;

/* Limits for the caps of not yet opened streams: 0 (or below) leaves the
 * rate or bit rate to what the device offers. */
typedef struct {
  gint samplerate;
  gint bitrate;
  gint channels;
  GstZelAudioG711Law law;
} GstZelAudioCapsLimits;

/* Caps of one codec as the capability queries list it, within the limits;
 * empty when the library does not know the codec. */
GstCaps *gst_zel_audio_codec_caps(ZELAudioCodec codec, const GstZelAudioCapsLimits *limits);

/* Caps of every codec the device offers, Opus first, since a source without
 * a codec of its own prefers it. */
GstCaps *gst_zel_audio_all_codec_caps(const GstZelAudioCapsLimits *limits);

/* The codec that caps name, FALSE when none. */
gboolean gst_zel_audio_codec_from_structure(const GstStructure *s, ZELAudioCodec *codec);

/* Fixed caps of an opened stream. */
GstCaps *gst_zel_audio_stream_caps(const GstZelAudioStreamInfo *info, GstZelAudioG711Law law);

/* NULL when the device offers these settings (0 or below, or -1 for the
 * source: not given); otherwise, for a message, the first one it does not
 * offer and what it offers instead. Free with g_free. */
gchar *gst_zel_audio_unoffered(ZELAudioCodec codec, gint samplerate, gint bitrate, gint source,
                               gint channels);

/* The most channels any source offers. */
gint gst_zel_audio_max_channels(void);

/* The sample rates raw PCM may have, as a GValue list, for playback caps. */
void gst_zel_audio_raw_rates(GValue *rates);

/* Samples in a frame of the stream and the rate they are counted at; 0
 * samples for a frame that holds no audio. */
guint gst_zel_audio_frame_samples(const GstZelAudioStreamInfo *info, const guint8 *data, gsize size,
                                  gint *rate);

/* Duration of one nominal frame of the stream, before any frame was seen. */
GstClockTime gst_zel_audio_nominal_frame_duration(const GstZelAudioStreamInfo *info);

G_END_DECLS

#endif /* __GST_ZEL_AUDIO_FORMAT_H__ */
