/**
 * SECTION:element-zelaudiosrc
 *
 * A live source of the device's capture streams, served by its media
 * daemon: raw PCM, G.711, G.726, AAC (ADTS) or Opus, as the codec property
 * or the downstream caps ask.
 *
 * |[
 * gst-launch-1.0 zelaudiosrc codec=aac ! aacparse ! mp4mux ! filesink location=x.mp4 -e
 * gst-launch-1.0 zelaudiosrc ! audio/x-opus ! rtpopuspay ! udpsink host=127.0.0.1 port=5004
 * ]|
 */
#include "gstzelaudiosrc.h"

GST_DEBUG_CATEGORY(gst_zel_audio_src_debug);
#define GST_CAT_DEFAULT gst_zel_audio_src_debug

/* Frames pulled ahead of the streaming thread: enough to go on pulling
 * while it is held up for a moment. Frames paced in real time leave the
 * queue empty, so this adds no latency of its own. */
#define FRAMES_AHEAD 16

enum {
  PROP_0,
  PROP_CODEC,
  PROP_BITRATE,
  PROP_SAMPLERATE,
  PROP_SOURCE,
  PROP_CHANNELS,
  PROP_G711_LAW
};

#define DEFAULT_CODEC GST_ZEL_AUDIO_SRC_CODEC_AUTO
#define DEFAULT_BITRATE 0
#define DEFAULT_SAMPLERATE 0
#define DEFAULT_SOURCE -1
#define DEFAULT_CHANNELS ZEL_AUDIO_CHANNEL_MONO
#define DEFAULT_G711_LAW GST_ZEL_AUDIO_G711_LAW_MU

#define GST_TYPE_ZEL_AUDIO_SRC_CODEC (gst_zel_audio_src_codec_get_type())
static GType gst_zel_audio_src_codec_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {GST_ZEL_AUDIO_SRC_CODEC_AUTO, "As the downstream caps ask, Opus when they allow any",
       "auto"},
      {GST_ZEL_AUDIO_SRC_CODEC_RAW, "Raw 16-bit PCM", "raw"},
      {GST_ZEL_AUDIO_SRC_CODEC_G711, "G.711", "g711"},
      {GST_ZEL_AUDIO_SRC_CODEC_G726, "G.726 ADPCM", "g726"},
      {GST_ZEL_AUDIO_SRC_CODEC_AAC, "AAC in ADTS frames", "aac"},
      {GST_ZEL_AUDIO_SRC_CODEC_OPUS, "Opus", "opus"},
      {0, NULL, NULL}};

  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("GstZelAudioSrcCodec", values));
  return type;
}

#define GST_TYPE_ZEL_AUDIO_CHANNELS (gst_zel_audio_channels_get_type())
static GType gst_zel_audio_channels_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {{ZEL_AUDIO_CHANNEL_MONO, "Mono", "mono"},
                                      {ZEL_AUDIO_CHANNEL_STEREO, "Stereo", "stereo"},
                                      {0, NULL, NULL}};

  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("GstZelAudioChannels", values));
  return type;
}

#define GST_TYPE_ZEL_AUDIO_G711_LAW (gst_zel_audio_g711_law_get_type())
static GType gst_zel_audio_g711_law_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {{GST_ZEL_AUDIO_G711_LAW_MU, "mu-law", "mu"},
                                      {GST_ZEL_AUDIO_G711_LAW_A, "A-law", "a"},
                                      {0, NULL, NULL}};

  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("GstZelAudioG711Law", values));
  return type;
}

#define gst_zel_audio_src_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE(GstZelAudioSrc, gst_zel_audio_src, GST_TYPE_PUSH_SRC,
                        GST_DEBUG_CATEGORY_INIT(gst_zel_audio_src_debug, "zelaudiosrc", 0,
                                                "device audio source"))
GST_ELEMENT_REGISTER_DEFINE(zelaudiosrc, "zelaudiosrc", GST_RANK_NONE, GST_TYPE_ZEL_AUDIO_SRC)

static void gst_zel_audio_src_set_property(GObject *object, guint prop_id, const GValue *value,
                                           GParamSpec *pspec);
static void gst_zel_audio_src_get_property(GObject *object, guint prop_id, GValue *value,
                                           GParamSpec *pspec);
static GstCaps *gst_zel_audio_src_get_caps(GstBaseSrc *bsrc, GstCaps *filter);
static gboolean gst_zel_audio_src_negotiate(GstBaseSrc *bsrc);
static gboolean gst_zel_audio_src_start(GstBaseSrc *bsrc);
static gboolean gst_zel_audio_src_stop(GstBaseSrc *bsrc);
static gboolean gst_zel_audio_src_unlock(GstBaseSrc *bsrc);
static gboolean gst_zel_audio_src_unlock_stop(GstBaseSrc *bsrc);
static gboolean gst_zel_audio_src_query(GstBaseSrc *bsrc, GstQuery *query);
static GstFlowReturn gst_zel_audio_src_create(GstPushSrc *psrc, GstBuffer **buffer);

static GstCaps *template_caps(void) {
  const GstZelAudioCapsLimits any = {0, 0, 0, GST_ZEL_AUDIO_G711_LAW_MU};
  GstCaps *caps = gst_zel_audio_all_codec_caps(&any);
  GstZelAudioCapsLimits alaw = any;

  /* Both laws, whichever the daemon serves. */
  alaw.law = GST_ZEL_AUDIO_G711_LAW_A;
  return gst_caps_merge(caps, gst_zel_audio_codec_caps(ZEL_AUDIO_CODEC_G711, &alaw));
}

static void gst_zel_audio_src_class_init(GstZelAudioSrcClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass *basesrc_class = GST_BASE_SRC_CLASS(klass);
  GstPushSrcClass *pushsrc_class = GST_PUSH_SRC_CLASS(klass);
  GstCaps *caps;

  gobject_class->set_property = gst_zel_audio_src_set_property;
  gobject_class->get_property = gst_zel_audio_src_get_property;

  g_object_class_install_property(
      gobject_class, PROP_CODEC,
      g_param_spec_enum("codec", "Codec",
                        "Codec of the capture stream; auto follows the downstream caps",
                        GST_TYPE_ZEL_AUDIO_SRC_CODEC, DEFAULT_CODEC,
                        G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
  g_object_class_install_property(
      gobject_class, PROP_BITRATE,
      g_param_spec_int("bitrate", "Bit rate", "Bit rate in bit/s, 0 for the codec's default", 0,
                       G_MAXINT, DEFAULT_BITRATE,
                       G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
  g_object_class_install_property(
      gobject_class, PROP_SAMPLERATE,
      g_param_spec_int("samplerate", "Sample rate", "Sample rate in Hz, 0 for the device's default",
                       0, G_MAXINT, DEFAULT_SAMPLERATE,
                       G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
  g_object_class_install_property(
      gobject_class, PROP_SOURCE,
      g_param_spec_int("source", "Source", "Number of the audio source, -1 for the default", -1,
                       G_MAXINT, DEFAULT_SOURCE,
                       G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
  g_object_class_install_property(
      gobject_class, PROP_CHANNELS,
      g_param_spec_enum("channels", "Channels", "Channels to capture", GST_TYPE_ZEL_AUDIO_CHANNELS,
                        DEFAULT_CHANNELS,
                        G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
  g_object_class_install_property(
      gobject_class, PROP_G711_LAW,
      g_param_spec_enum("g711-law", "G.711 law", "Companding of the device's G.711 streams",
                        GST_TYPE_ZEL_AUDIO_G711_LAW, DEFAULT_G711_LAW,
                        G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));

  gst_element_class_set_static_metadata(element_class, "Device audio source", "Source/Audio",
                                        "Captures audio from the device's media daemon",
                                        "libzelaudio developers");
  /* The template comes from the capability queries, so that the device's
   * tables have one home, in the library. */
  caps = template_caps();
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
  gst_caps_unref(caps);

  basesrc_class->get_caps = GST_DEBUG_FUNCPTR(gst_zel_audio_src_get_caps);
  basesrc_class->negotiate = GST_DEBUG_FUNCPTR(gst_zel_audio_src_negotiate);
  basesrc_class->start = GST_DEBUG_FUNCPTR(gst_zel_audio_src_start);
  basesrc_class->stop = GST_DEBUG_FUNCPTR(gst_zel_audio_src_stop);
  basesrc_class->unlock = GST_DEBUG_FUNCPTR(gst_zel_audio_src_unlock);
  basesrc_class->unlock_stop = GST_DEBUG_FUNCPTR(gst_zel_audio_src_unlock_stop);
  basesrc_class->query = GST_DEBUG_FUNCPTR(gst_zel_audio_src_query);
  pushsrc_class->create = GST_DEBUG_FUNCPTR(gst_zel_audio_src_create);

  gst_type_mark_as_plugin_api(GST_TYPE_ZEL_AUDIO_SRC_CODEC, 0);
  gst_type_mark_as_plugin_api(GST_TYPE_ZEL_AUDIO_CHANNELS, 0);
  gst_type_mark_as_plugin_api(GST_TYPE_ZEL_AUDIO_G711_LAW, 0);
}

static void gst_zel_audio_src_init(GstZelAudioSrc *src) {
  src->codec = DEFAULT_CODEC;
  src->bitrate = DEFAULT_BITRATE;
  src->samplerate = DEFAULT_SAMPLERATE;
  src->source = DEFAULT_SOURCE;
  src->channels = DEFAULT_CHANNELS;
  src->g711_law = DEFAULT_G711_LAW;
  src->frame_duration = GST_CLOCK_TIME_NONE;
  gst_base_src_set_live(GST_BASE_SRC(src), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
}

static void gst_zel_audio_src_set_property(GObject *object, guint prop_id, const GValue *value,
                                           GParamSpec *pspec) {
  GstZelAudioSrc *src = GST_ZEL_AUDIO_SRC(object);

  GST_OBJECT_LOCK(src);
  switch (prop_id) {
    case PROP_CODEC: src->codec = g_value_get_enum(value); break;
    case PROP_BITRATE: src->bitrate = g_value_get_int(value); break;
    case PROP_SAMPLERATE: src->samplerate = g_value_get_int(value); break;
    case PROP_SOURCE: src->source = g_value_get_int(value); break;
    case PROP_CHANNELS: src->channels = g_value_get_enum(value); break;
    case PROP_G711_LAW: src->g711_law = g_value_get_enum(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
  GST_OBJECT_UNLOCK(src);
}

static void gst_zel_audio_src_get_property(GObject *object, guint prop_id, GValue *value,
                                           GParamSpec *pspec) {
  GstZelAudioSrc *src = GST_ZEL_AUDIO_SRC(object);

  GST_OBJECT_LOCK(src);
  switch (prop_id) {
    case PROP_CODEC: g_value_set_enum(value, src->codec); break;
    case PROP_BITRATE: g_value_set_int(value, src->bitrate); break;
    case PROP_SAMPLERATE: g_value_set_int(value, src->samplerate); break;
    case PROP_SOURCE: g_value_set_int(value, src->source); break;
    case PROP_CHANNELS: g_value_set_enum(value, src->channels); break;
    case PROP_G711_LAW: g_value_set_enum(value, src->g711_law); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
  GST_OBJECT_UNLOCK(src);
}

/* Caps the properties allow, before a stream is open; object lock held. */
static GstCaps *allowed_caps(GstZelAudioSrc *src) {
  const GstZelAudioCapsLimits limits = {src->samplerate, src->bitrate, (gint)src->channels + 1,
                                        src->g711_law};

  if (src->codec == GST_ZEL_AUDIO_SRC_CODEC_AUTO) return gst_zel_audio_all_codec_caps(&limits);
  return gst_zel_audio_codec_caps((ZELAudioCodec)src->codec, &limits);
}

static GstCaps *gst_zel_audio_src_get_caps(GstBaseSrc *bsrc, GstCaps *filter) {
  GstZelAudioSrc *src = GST_ZEL_AUDIO_SRC(bsrc);
  GstCaps *caps;

  GST_OBJECT_LOCK(src);
  caps = src->caps != NULL ? gst_caps_ref(src->caps) : allowed_caps(src);
  GST_OBJECT_UNLOCK(src);

  if (filter != NULL) {
    GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);

    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

/* Caps arrive with the opened stream, in create; until then there is
 * nothing to negotiate. */
static gboolean gst_zel_audio_src_negotiate(GstBaseSrc *bsrc) {
  GstZelAudioSrc *src = GST_ZEL_AUDIO_SRC(bsrc);
  GstCaps *caps = NULL;
  gboolean ok = TRUE;

  GST_OBJECT_LOCK(src);
  if (src->caps != NULL) caps = gst_caps_ref(src->caps);
  GST_OBJECT_UNLOCK(src);
  if (caps != NULL) {
    ok = gst_base_src_set_caps(bsrc, caps);
    gst_caps_unref(caps);
  }
  return ok;
}

static gboolean fixed_int(const GstStructure *s, const gchar *field, gint *value) {
  const GValue *v = gst_structure_get_value(s, field);

  if (v == NULL || !G_VALUE_HOLDS_INT(v)) return FALSE;
  *value = g_value_get_int(v);
  return TRUE;
}

/* The stream to open: the properties, with what they leave open taken from
 * the downstream caps when those fix it. */
static GstZelAudioRequest stream_request(GstZelAudioSrc *src) {
  GstZelAudioRequest request;
  GstCaps *ours, *peer;
  gboolean automatic;

  GST_OBJECT_LOCK(src);
  automatic = src->codec == GST_ZEL_AUDIO_SRC_CODEC_AUTO;
  request.codec = automatic ? ZEL_AUDIO_CODEC_OPUS : (ZELAudioCodec)src->codec;
  request.bitrate = src->bitrate;
  request.samplerate = src->samplerate;
  request.source = src->source;
  request.channels = src->channels;
  ours = allowed_caps(src);
  GST_OBJECT_UNLOCK(src);

  peer = gst_pad_peer_query_caps(GST_BASE_SRC_PAD(src), ours);
  if (!gst_caps_is_empty(peer) && !gst_caps_is_any(peer)) {
    const GstStructure *s = gst_caps_get_structure(peer, 0);
    gint value;

    if (automatic) gst_zel_audio_codec_from_structure(s, &request.codec);
    if (request.samplerate <= 0 && fixed_int(s, "rate", &value)) request.samplerate = value;
    if (request.codec == ZEL_AUDIO_CODEC_G726 && request.bitrate <= 0 &&
        fixed_int(s, "bitrate", &value))
      request.bitrate = value;
  }
  GST_DEBUG_OBJECT(src, "downstream allows %" GST_PTR_FORMAT, (gpointer)peer);
  gst_caps_unref(peer);
  gst_caps_unref(ours);
  return request;
}

static gboolean gst_zel_audio_src_start(GstBaseSrc *bsrc) {
  GstZelAudioSrc *src = GST_ZEL_AUDIO_SRC(bsrc);
  GstZelAudioRequest request = stream_request(src);
  GstZelAudioReader *reader;
  GError *error = NULL;

  GST_DEBUG_OBJECT(src, "opening codec %d, bit rate %d, sample rate %d, source %d", request.codec,
                   request.bitrate, request.samplerate, request.source);
  reader = gst_zel_audio_reader_start(&request, FRAMES_AHEAD, &error);
  if (reader == NULL) {
    GST_ELEMENT_ERROR(src, RESOURCE, FAILED, ("Could not start reading the audio stream."),
                      ("%s", error->message));
    g_error_free(error);
    return FALSE;
  }
  src->next_pts = GST_CLOCK_TIME_NONE;
  src->run_pts = GST_CLOCK_TIME_NONE;
  src->next_capture = GST_CLOCK_TIME_NONE;
  src->run_samples = 0;
  src->offset = 0;
  GST_OBJECT_LOCK(src);
  src->reader = reader;
  src->frame_duration = GST_CLOCK_TIME_NONE;
  GST_OBJECT_UNLOCK(src);
  return TRUE;
}

static gboolean gst_zel_audio_src_stop(GstBaseSrc *bsrc) {
  GstZelAudioSrc *src = GST_ZEL_AUDIO_SRC(bsrc);
  GstZelAudioReader *reader;

  GST_OBJECT_LOCK(src);
  reader = src->reader;
  src->reader = NULL;
  gst_clear_caps(&src->caps);
  GST_OBJECT_UNLOCK(src);
  if (reader != NULL) gst_zel_audio_reader_stop(reader);
  return TRUE;
}

static gboolean set_flushing(GstZelAudioSrc *src, gboolean flushing) {
  GST_OBJECT_LOCK(src);
  if (src->reader != NULL) gst_zel_audio_reader_set_flushing(src->reader, flushing);
  GST_OBJECT_UNLOCK(src);
  return TRUE;
}

static gboolean gst_zel_audio_src_unlock(GstBaseSrc *bsrc) {
  return set_flushing(GST_ZEL_AUDIO_SRC(bsrc), TRUE);
}

static gboolean gst_zel_audio_src_unlock_stop(GstBaseSrc *bsrc) {
  return set_flushing(GST_ZEL_AUDIO_SRC(bsrc), FALSE);
}

static gboolean gst_zel_audio_src_query(GstBaseSrc *bsrc, GstQuery *query) {
  GstZelAudioSrc *src = GST_ZEL_AUDIO_SRC(bsrc);
  GstClockTime period;

  if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY)
    return GST_BASE_SRC_CLASS(parent_class)->query(bsrc, query);

  GST_OBJECT_LOCK(src);
  period = src->frame_duration;
  GST_OBJECT_UNLOCK(src);
  /* Until the stream is open its frame length is unknown; the open posts
   * a latency message, so the pipeline asks again. */
  if (!GST_CLOCK_TIME_IS_VALID(period)) return GST_BASE_SRC_CLASS(parent_class)->query(bsrc, query);
  /* A frame is there once it has been captured whole; frames pulled ahead
   * may wait a little longer. */
  gst_query_set_latency(query, TRUE, period, period * (FRAMES_AHEAD + 1));
  GST_DEBUG_OBJECT(src, "latency %" GST_TIME_FORMAT, GST_TIME_ARGS(period));
  return TRUE;
}

/* Reports a new frame length as the latency, once it is known or changes. */
static void set_frame_duration(GstZelAudioSrc *src, GstClockTime duration) {
  gboolean changed;

  GST_OBJECT_LOCK(src);
  /* Frames whose length is not a whole number of nanoseconds alternate by
   * one; that is no change. */
  changed = !GST_CLOCK_TIME_IS_VALID(src->frame_duration) ||
            GST_CLOCK_DIFF(src->frame_duration, duration) > (GstClockTimeDiff)GST_USECOND ||
            GST_CLOCK_DIFF(duration, src->frame_duration) > (GstClockTimeDiff)GST_USECOND;
  if (changed) src->frame_duration = duration;
  GST_OBJECT_UNLOCK(src);
  if (changed) gst_element_post_message(GST_ELEMENT(src), gst_message_new_latency(GST_OBJECT(src)));
}

static gchar *library_message(const GError *error) {
  return g_strchomp(g_strdup(error->message));
}

static GstFlowReturn await_open(GstZelAudioSrc *src) {
  GstZelAudioStreamInfo info;
  GError *error = NULL;
  GstCaps *caps;
  GstZelAudioG711Law law;

  switch (gst_zel_audio_reader_wait_open(src->reader, &info, &error)) {
    case GST_ZEL_AUDIO_READER_FLUSHING: return GST_FLOW_FLUSHING;
    case GST_ZEL_AUDIO_READER_ERROR: {
      gchar *message = library_message(error);

      /* The library names a cause only when the settings are at fault; a
       * daemon that is not there or refuses for reasons of its own leaves
       * the generic code. */
      switch (error->code) {
        case ZEL_AUDIO_ERROR_GENERIC:
          GST_ELEMENT_ERROR(
              src, RESOURCE, OPEN_READ,
              ("Could not open the audio stream: the media daemon is not running or refused it."),
              ("%s", message));
          break;
        case ZEL_AUDIO_ERROR_CONNECTION:
          GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ,
                            ("Could not open the audio stream: the media daemon does not answer."),
                            ("%s", message));
          break;
        default:
          GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                            ("Could not open the audio stream with these settings."),
                            ("%s", message));
          break;
      }
      g_free(message);
      g_error_free(error);
      return GST_FLOW_ERROR;
    }
    case GST_ZEL_AUDIO_READER_OK: break;
  }

  GST_OBJECT_LOCK(src);
  law = src->g711_law;
  GST_OBJECT_UNLOCK(src);
  caps = gst_zel_audio_stream_caps(&info, law);
  GST_INFO_OBJECT(src, "stream open: %" GST_PTR_FORMAT, (gpointer)caps);
  src->info = info;
  GST_OBJECT_LOCK(src);
  src->caps = gst_caps_ref(caps);
  GST_OBJECT_UNLOCK(src);
  set_frame_duration(src, gst_zel_audio_nominal_frame_duration(&info));
  if (!gst_base_src_set_caps(GST_BASE_SRC(src), caps)) {
    gst_caps_unref(caps);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  gst_caps_unref(caps);
  return GST_FLOW_OK;
}

/* Where a frame captured at `timestamp` (microseconds on CLOCK_MONOTONIC)
 * lies in running time; FALSE when it was captured before the pipeline ran. */
static gboolean running_time_of(GstZelAudioSrc *src, guint64 timestamp, GstClockTime *running) {
  GstClock *clock = gst_element_get_clock(GST_ELEMENT(src));
  GstClockTime base = gst_element_get_base_time(GST_ELEMENT(src));
  gint64 clock_time;

  if (clock == NULL) return FALSE;
  /* The pipeline's clock need not run on CLOCK_MONOTONIC: read both now and
   * carry the frame's age over. */
  clock_time = (gint64)gst_clock_get_time(clock) -
               (g_get_monotonic_time() - (gint64)timestamp) * (gint64)GST_USECOND;
  gst_object_unref(clock);
  if (clock_time < (gint64)base) return FALSE;
  *running = (GstClockTime)clock_time - base;
  return TRUE;
}

/* Gives the buffer its timestamp and duration: frames that continue the
 * stream follow on sample-exactly; a frame that does not starts a new run
 * and is marked DISCONT. FALSE for a frame to drop, captured before the
 * stream's current time. */
static gboolean stamp(GstZelAudioSrc *src, GstBuffer *buffer, guint64 timestamp, guint samples,
                      gint rate) {
  const GstClockTime length = gst_util_uint64_scale_int(samples, GST_SECOND, rate);
  const GstClockTime capture = timestamp * GST_USECOND;
  GstClockTime running, pts;

  if (!running_time_of(src, timestamp, &running)) {
    GST_LOG_OBJECT(src, "dropping a frame from before the pipeline ran");
    return FALSE;
  }
  if (GST_CLOCK_TIME_IS_VALID(src->next_pts)) {
    if (running + length / 2 < src->next_pts) {
      GST_LOG_OBJECT(src, "dropping a frame from before the stream's current time");
      return FALSE;
    }
    if (running > src->next_pts + length / 2) {
      GST_INFO_OBJECT(src, "frames missing: %" GST_TIME_FORMAT " to %" GST_TIME_FORMAT,
                      GST_TIME_ARGS(src->next_pts), GST_TIME_ARGS(running));
      src->run_pts = GST_CLOCK_TIME_NONE;
    }
  }
  /* Running time stands still while the pipeline is paused, and the frames
   * captured meanwhile were dropped above: only the capture times show
   * that gap. */
  if (GST_CLOCK_TIME_IS_VALID(src->next_capture) &&
      (capture > src->next_capture + length / 2 || capture + length / 2 < src->next_capture)) {
    GST_INFO_OBJECT(src,
                    "frames captured from %" GST_TIME_FORMAT " to %" GST_TIME_FORMAT " are gone",
                    GST_TIME_ARGS(src->next_capture), GST_TIME_ARGS(capture));
    src->run_pts = GST_CLOCK_TIME_NONE;
  }
  src->next_capture = capture + length;
  if (!GST_CLOCK_TIME_IS_VALID(src->run_pts)) {
    src->run_pts = running;
    src->run_samples = 0;
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
  }
  pts = src->run_pts + gst_util_uint64_scale_int(src->run_samples, GST_SECOND, rate);
  src->run_samples += samples;
  src->next_pts = src->run_pts + gst_util_uint64_scale_int(src->run_samples, GST_SECOND, rate);

  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = src->next_pts - pts;
  GST_BUFFER_OFFSET(buffer) = src->offset;
  src->offset += samples;
  GST_BUFFER_OFFSET_END(buffer) = src->offset;
  return TRUE;
}

static GstFlowReturn read_error(GstZelAudioSrc *src, GError *error) {
  gchar *message = library_message(error);

  GST_ELEMENT_ERROR(src, RESOURCE, READ,
                    ("Could not read from the audio stream: the media daemon stopped serving it."),
                    ("%s", message));
  g_free(message);
  g_error_free(error);
  return GST_FLOW_ERROR;
}

static GstFlowReturn gst_zel_audio_src_create(GstPushSrc *psrc, GstBuffer **out) {
  GstZelAudioSrc *src = GST_ZEL_AUDIO_SRC(psrc);

  if (src->caps == NULL) {
    GstFlowReturn ret = await_open(src);

    if (ret != GST_FLOW_OK) return ret;
  }

  for (;;) {
    ZELAudioFrame *frame = NULL;
    GError *error = NULL;
    GstBuffer *buffer;
    guint8 *data;
    gsize size;
    guint samples;
    gint rate;

    switch (gst_zel_audio_reader_next_frame(src->reader, &frame, &error)) {
      case GST_ZEL_AUDIO_READER_FLUSHING: return GST_FLOW_FLUSHING;
      case GST_ZEL_AUDIO_READER_ERROR: return read_error(src, error);
      case GST_ZEL_AUDIO_READER_OK: break;
    }

    data = zel_audio_frame_get_data(frame);
    size = zel_audio_frame_get_size(frame);
    samples = gst_zel_audio_frame_samples(&src->info, data, size, &rate);
    if (samples == 0 || rate <= 0) {
      GST_WARNING_OBJECT(src, "skipping a frame of %" G_GSIZE_FORMAT " bytes without audio", size);
      zel_audio_frame_free(frame);
      continue;
    }
    if (src->info.codec == ZEL_AUDIO_CODEC_G726)
      gst_zel_audio_g726_repack(data, size, src->info.bitrate / src->info.samplerate);

    /* The frame's buffer becomes the memory; the frame releases it. */
    buffer = gst_buffer_new_wrapped_full(0, data, size, 0, size, frame,
                                         (GDestroyNotify)zel_audio_frame_free);
    if (!stamp(src, buffer, zel_audio_frame_get_timestamp(frame), samples, rate)) {
      gst_buffer_unref(buffer);
      continue;
    }
    set_frame_duration(src, GST_BUFFER_DURATION(buffer));
    *out = buffer;
    return GST_FLOW_OK;
  }
}
