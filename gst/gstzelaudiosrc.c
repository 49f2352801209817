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
 *
 * The stream is opened when the element goes to PAUSED, so that a daemon
 * that is not there, refuses or does not answer fails that state change.
 * A stream that the daemon ends (a file input at its end) is EOS. While
 * paused the stream is kept and what is captured meanwhile dropped. The
 * element provides a clock that runs with the capture; on another clock
 * its timestamps follow that clock without gaps.
 */
#include "gstzelaudiosrc.h"

GST_DEBUG_CATEGORY(gst_zel_audio_src_debug);
#define GST_CAT_DEFAULT gst_zel_audio_src_debug

/* Frames pulled ahead of the streaming thread: enough to go on pulling
 * while it is held up for a moment. Frames paced in real time leave the
 * queue empty, so this adds no latency of its own. */
#define FRAMES_AHEAD 32

enum {
  PROP_0,
  PROP_CODEC,
  PROP_BITRATE,
  PROP_SAMPLERATE,
  PROP_SOURCE,
  PROP_CHANNELS,
  PROP_G711_LAW,
  PROP_TIMEOUT,
  PROP_PROVIDE_CLOCK
};

#define DEFAULT_CODEC GST_ZEL_AUDIO_SRC_CODEC_AUTO
#define DEFAULT_BITRATE 0
#define DEFAULT_SAMPLERATE 0
#define DEFAULT_SOURCE -1
#define DEFAULT_CHANNELS ZEL_AUDIO_CHANNEL_MONO
#define DEFAULT_G711_LAW GST_ZEL_AUDIO_G711_LAW_MU
#define DEFAULT_TIMEOUT 10
#define DEFAULT_PROVIDE_CLOCK TRUE

/* Timestamps follow the pipeline's clock where it drifts from the capture:
 * each buffer's length moves by at most this part of itself (0.5 %, far
 * more than a crystal's error), and not at all within DRIFT_DEADBAND. */
#define MAX_SLEW_PART 200
#define DRIFT_DEADBAND (GST_MSECOND / 2)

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
/* Above ALSA's and PulseAudio's sources, so that autoaudiosrc takes this
 * one where the device's daemon answers; elsewhere it fails to go to
 * READY and autoaudiosrc goes on to the next. */
GST_ELEMENT_REGISTER_DEFINE(zelaudiosrc, "zelaudiosrc", GST_RANK_PRIMARY + 20,
                            GST_TYPE_ZEL_AUDIO_SRC)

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
static GstStateChangeReturn gst_zel_audio_src_change_state(GstElement *element,
                                                           GstStateChange transition);
static GstClock *gst_zel_audio_src_provide_clock(GstElement *element);
static void gst_zel_audio_src_finalize(GObject *object);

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
  gobject_class->finalize = gst_zel_audio_src_finalize;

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
  g_object_class_install_property(
      gobject_class, PROP_TIMEOUT,
      g_param_spec_uint("timeout", "Time-out",
                        "Seconds to wait for the media daemon to answer an open or send a frame "
                        "before that is an error; 0 waits for ever",
                        0, G_MAXUINT / G_USEC_PER_SEC, DEFAULT_TIMEOUT,
                        G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
  g_object_class_install_property(
      gobject_class, PROP_PROVIDE_CLOCK,
      g_param_spec_boolean("provide-clock", "Provide clock",
                           "Provide a clock that runs with the capture, for the pipeline to use",
                           DEFAULT_PROVIDE_CLOCK,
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

  element_class->change_state = GST_DEBUG_FUNCPTR(gst_zel_audio_src_change_state);
  element_class->provide_clock = GST_DEBUG_FUNCPTR(gst_zel_audio_src_provide_clock);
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
  src->timeout = DEFAULT_TIMEOUT;
  src->provide_clock = DEFAULT_PROVIDE_CLOCK;
  /* The frames are stamped with their capture times on CLOCK_MONOTONIC,
   * so a clock on it runs with the capture. */
  src->clock = g_object_new(GST_TYPE_SYSTEM_CLOCK, "name", "zelaudiosrc-clock", "clock-type",
                            GST_CLOCK_TYPE_MONOTONIC, NULL);
  gst_object_ref_sink(src->clock);
  GST_OBJECT_FLAG_SET(src, GST_ELEMENT_FLAG_PROVIDE_CLOCK);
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
    case PROP_TIMEOUT: src->timeout = g_value_get_uint(value); break;
    case PROP_PROVIDE_CLOCK:
      src->provide_clock = g_value_get_boolean(value);
      if (src->provide_clock)
        GST_OBJECT_FLAG_SET(src, GST_ELEMENT_FLAG_PROVIDE_CLOCK);
      else
        GST_OBJECT_FLAG_UNSET(src, GST_ELEMENT_FLAG_PROVIDE_CLOCK);
      break;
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
    case PROP_TIMEOUT: g_value_set_uint(value, src->timeout); break;
    case PROP_PROVIDE_CLOCK: g_value_set_boolean(value, src->provide_clock); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
  GST_OBJECT_UNLOCK(src);
}

static void gst_zel_audio_src_finalize(GObject *object) {
  GstZelAudioSrc *src = GST_ZEL_AUDIO_SRC(object);

  if (src->left_behind != NULL) gst_zel_audio_reader_unref(src->left_behind);
  gst_object_unref(src->clock);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static GstClock *gst_zel_audio_src_provide_clock(GstElement *element) {
  GstZelAudioSrc *src = GST_ZEL_AUDIO_SRC(element);
  GstClock *clock = NULL;

  GST_OBJECT_LOCK(src);
  if (src->provide_clock) clock = gst_object_ref(src->clock);
  GST_OBJECT_UNLOCK(src);
  return clock;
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

/* Reports a new frame length as the latency, once it is known or changes. */
static void set_frame_duration(GstZelAudioSrc *src, GstClockTime duration) {
  /* Frames whose length is not a whole number of nanoseconds alternate by
   * one; that is no change. The length is written by one thread at a time
   * (start's, then the streaming thread), always this one, so it is read
   * here without the lock, which the query takes. */
  if (GST_CLOCK_TIME_IS_VALID(src->frame_duration) &&
      GST_CLOCK_DIFF(src->frame_duration, duration) <= (GstClockTimeDiff)GST_USECOND &&
      GST_CLOCK_DIFF(duration, src->frame_duration) <= (GstClockTimeDiff)GST_USECOND)
    return;
  GST_OBJECT_LOCK(src);
  src->frame_duration = duration;
  GST_OBJECT_UNLOCK(src);
  gst_element_post_message(GST_ELEMENT(src), gst_message_new_latency(GST_OBJECT(src)));
}

static gchar *library_message(const GError *error) {
  return g_strchomp(g_strdup(error->message));
}

/* Deadline of a wait that starts now, 0 (none) when the time-out is 0. */
static gint64 deadline_from_now(GstZelAudioSrc *src) {
  guint timeout;

  GST_OBJECT_LOCK(src);
  timeout = src->timeout;
  GST_OBJECT_UNLOCK(src);
  return timeout == 0 ? 0 : g_get_monotonic_time() + (gint64)timeout * G_USEC_PER_SEC;
}

static guint timeout_seconds(GstZelAudioSrc *src) {
  guint timeout;

  GST_OBJECT_LOCK(src);
  timeout = src->timeout;
  GST_OBJECT_UNLOCK(src);
  return timeout;
}

/* Posts why the open failed. The library names a cause only when the
 * settings are at fault; a daemon that is not there and one that refuses
 * for reasons of its own both leave the generic code, which the socket
 * tells apart. */
static void post_open_error(GstZelAudioSrc *src, GError *error) {
  gchar *message = library_message(error);

  if (error->code != ZEL_AUDIO_ERROR_GENERIC)
    GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                      ("Could not open the audio stream with these settings."), ("%s", message));
  else if (!gst_zel_audio_daemon_answers())
    GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ,
                      ("Could not open the audio stream: no media daemon answers at %s.",
                       gst_zel_audio_daemon_socket),
                      ("%s", message));
  else
    GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ,
                      ("Could not open the audio stream: the media daemon at %s refused it.",
                       gst_zel_audio_daemon_socket),
                      ("%s", message));
  g_free(message);
}

/* Takes the opened stream's description and caps. */
static void take_open_stream(GstZelAudioSrc *src, const GstZelAudioStreamInfo *info) {
  GstZelAudioG711Law law;
  GstCaps *caps;

  GST_OBJECT_LOCK(src);
  law = src->g711_law;
  GST_OBJECT_UNLOCK(src);
  caps = gst_zel_audio_stream_caps(info, law);
  GST_INFO_OBJECT(src, "stream open: %" GST_PTR_FORMAT, (gpointer)caps);
  src->info = *info;
  if (info->codec == ZEL_AUDIO_CODEC_G726 && info->samplerate > 0)
    zel_framing_g726_init(&src->g726, (unsigned)(info->bitrate / info->samplerate));
  GST_OBJECT_LOCK(src);
  gst_caps_replace(&src->caps, caps);
  GST_OBJECT_UNLOCK(src);
  gst_caps_unref(caps);
  set_frame_duration(src, gst_zel_audio_nominal_frame_duration(info));
}

/* Waits for the open until `deadline` (0: none), posting why it failed. */
static GstZelAudioReaderResult wait_open(GstZelAudioSrc *src, gint64 deadline) {
  GstZelAudioStreamInfo info;
  GError *error = NULL;
  GstZelAudioReaderResult result =
      gst_zel_audio_reader_wait_open(src->reader, deadline, &info, &error);

  switch (result) {
    case GST_ZEL_AUDIO_READER_OK: take_open_stream(src, &info); break;
    case GST_ZEL_AUDIO_READER_TIMEOUT:
      GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ,
                        ("Could not open the audio stream: the media daemon at %s has not "
                         "answered within %u s.",
                         gst_zel_audio_daemon_socket, timeout_seconds(src)),
                        ("no answer to the request for a stream"));
      break;
    case GST_ZEL_AUDIO_READER_ERROR:
      post_open_error(src, error);
      g_error_free(error);
      break;
    case GST_ZEL_AUDIO_READER_FLUSHING:
    case GST_ZEL_AUDIO_READER_END: break;
  }
  return result;
}

/* FALSE, with the error posted, while the daemon has not answered what the
 * last reader asked: one such request at a time is left behind. */
static gboolean nothing_left_behind(GstZelAudioSrc *src) {
  if (src->left_behind == NULL) return TRUE;
  if (gst_zel_audio_reader_finished(src->left_behind)) {
    gst_zel_audio_reader_unref(src->left_behind);
    src->left_behind = NULL;
    return TRUE;
  }
  GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ,
                    ("Could not open the audio stream: the media daemon at %s has not answered "
                     "this element's last request yet.",
                     gst_zel_audio_daemon_socket),
                    ("a stream of the last start is still waiting for the daemon"));
  return FALSE;
}

/* FALSE, with the error posted, for settings outside the device's tables. */
static gboolean offered(GstZelAudioSrc *src, const GstZelAudioRequest *request) {
  gchar *refusal = gst_zel_audio_unoffered(request->codec, request->samplerate, request->bitrate,
                                           request->source, (gint)request->channels + 1);

  if (refusal == NULL) return TRUE;
  GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                    ("The device does not offer these settings: %s.", refusal), ("%s", refusal));
  g_free(refusal);
  return FALSE;
}

static gboolean gst_zel_audio_src_start(GstBaseSrc *bsrc) {
  GstZelAudioSrc *src = GST_ZEL_AUDIO_SRC(bsrc);
  GstZelAudioRequest request = stream_request(src);
  GstZelAudioReader *reader;
  GError *error = NULL;
  gint64 deadline;

  if (!offered(src, &request) || !nothing_left_behind(src)) return FALSE;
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
  src->next_capture = GST_CLOCK_TIME_NONE;
  src->offset = 0;
  GST_OBJECT_LOCK(src);
  src->reader = reader;
  src->frame_duration = GST_CLOCK_TIME_NONE;
  GST_OBJECT_UNLOCK(src);

  /* A daemon answers an open at once; without a time-out the streaming
   * thread waits for it, where a state change can stop the wait. */
  deadline = deadline_from_now(src);
  if (deadline != 0 && wait_open(src, deadline) != GST_ZEL_AUDIO_READER_OK) {
    gst_zel_audio_src_stop(bsrc);
    return FALSE;
  }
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
  if (reader != NULL) {
    GstZelAudioReader *left = gst_zel_audio_reader_stop(reader);

    if (left != NULL) {
      if (src->left_behind != NULL) gst_zel_audio_reader_unref(src->left_behind);
      src->left_behind = left;
    }
  }
  return TRUE;
}

static void set_playing(GstZelAudioSrc *src, gboolean playing) {
  GST_OBJECT_LOCK(src);
  if (src->reader != NULL) gst_zel_audio_reader_set_playing(src->reader, playing);
  GST_OBJECT_UNLOCK(src);
}

static GstStateChangeReturn gst_zel_audio_src_change_state(GstElement *element,
                                                           GstStateChange transition) {
  GstZelAudioSrc *src = GST_ZEL_AUDIO_SRC(element);
  GstStateChangeReturn ret;

  /* Where no daemon has its socket, as off the device, READY fails, so
   * that autoaudiosrc goes on to another source. */
  if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
    const gint missing = gst_zel_audio_daemon_missing();

    if (missing != 0) {
      GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ,
                        ("Could not open the audio stream: no media daemon answers at %s.",
                         gst_zel_audio_daemon_socket),
                        ("%s: %s", gst_zel_audio_daemon_socket, g_strerror(missing)));
      return GST_STATE_CHANGE_FAILURE;
    }
  }
  if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) set_playing(src, TRUE);
  ret = GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) set_playing(src, FALSE);
  return ret;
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

/* Where a frame captured at `timestamp` (microseconds on CLOCK_MONOTONIC)
 * lies in running time; FALSE when it was captured before the pipeline ran. */
static gboolean running_time_of(GstZelAudioSrc *src, guint64 timestamp, GstClockTime *running) {
  GstElement *element = GST_ELEMENT_CAST(src);
  GstClock *clock;
  GstClockTime base;
  gint64 clock_time;

  /* The clock and the base time at once, under one lock a frame. */
  GST_OBJECT_LOCK(src);
  clock = element->clock != NULL ? gst_object_ref(element->clock) : NULL;
  base = element->base_time;
  GST_OBJECT_UNLOCK(src);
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

/* How far a buffer of `length` that would end at `end` moves towards the
 * pipeline clock's `wanted` end: the drift, a little at a time. */
static GstClockTimeDiff slew(GstClockTime end, GstClockTime wanted, GstClockTime length) {
  const GstClockTimeDiff drift = GST_CLOCK_DIFF(end, wanted);
  const GstClockTimeDiff most = (GstClockTimeDiff)(length / MAX_SLEW_PART);

  if (drift <= (GstClockTimeDiff)DRIFT_DEADBAND && drift >= -(GstClockTimeDiff)DRIFT_DEADBAND)
    return 0;
  return CLAMP(drift, -most, most);
}

/* Gives the buffer its timestamp and duration. Frames whose capture times
 * follow on continue the stream without a gap, their lengths taking up
 * any drift between the capture and the pipeline's clock; a frame after a
 * gap in the capture (frames missing, or dropped while paused) starts a
 * new run, marked DISCONT, never before the end of the last buffer. FALSE
 * for a frame to drop: captured before the pipeline ran, or before the
 * stream's current time. */
static gboolean stamp(GstZelAudioSrc *src, GstBuffer *buffer, guint64 timestamp, guint samples,
                      gint rate) {
  const GstClockTime length = gst_util_uint64_scale_int(samples, GST_SECOND, rate);
  const GstClockTime capture = timestamp * GST_USECOND;
  GstClockTime running, pts, end;

  if (!running_time_of(src, timestamp, &running)) {
    GST_LOG_OBJECT(src, "dropping a frame from before the pipeline ran");
    return FALSE;
  }
  if (GST_CLOCK_TIME_IS_VALID(src->next_capture) && capture + length / 2 < src->next_capture) {
    GST_LOG_OBJECT(src, "dropping a frame from before the stream's current time");
    return FALSE;
  }
  if (GST_CLOCK_TIME_IS_VALID(src->next_capture) && capture <= src->next_capture + length / 2) {
    pts = src->next_pts;
    end = pts + length;
    end += slew(end, running + length, length);
  } else {
    if (GST_CLOCK_TIME_IS_VALID(src->next_capture))
      GST_INFO_OBJECT(src,
                      "frames captured from %" GST_TIME_FORMAT " to %" GST_TIME_FORMAT " are gone",
                      GST_TIME_ARGS(src->next_capture), GST_TIME_ARGS(capture));
    pts = GST_CLOCK_TIME_IS_VALID(src->next_pts) ? MAX(running, src->next_pts) : running;
    end = pts + length;
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
  }
  src->next_capture = capture + length;
  src->next_pts = end;

  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = end - pts;
  GST_BUFFER_OFFSET(buffer) = src->offset;
  src->offset += samples;
  GST_BUFFER_OFFSET_END(buffer) = src->offset;
  return TRUE;
}

/* The stream's end: EOS when the daemon ended it, an error otherwise. */
static GstFlowReturn stream_ended(GstZelAudioSrc *src, GstZelAudioReaderResult result,
                                  GError *error) {
  gchar *message;

  switch (result) {
    case GST_ZEL_AUDIO_READER_END:
      GST_INFO_OBJECT(src, "the media daemon ended the stream");
      return GST_FLOW_EOS;
    case GST_ZEL_AUDIO_READER_TIMEOUT:
      GST_ELEMENT_ERROR(src, RESOURCE, READ,
                        ("Could not read from the audio stream: the media daemon at %s has sent "
                         "nothing for %u s.",
                         gst_zel_audio_daemon_socket, timeout_seconds(src)),
                        ("no frame within the time-out"));
      return GST_FLOW_ERROR;
    default: break;
  }
  message = library_message(error);
  if (error->code == ZEL_AUDIO_ERROR_FRAME_CUT_SHORT)
    GST_ELEMENT_ERROR(src, RESOURCE, READ,
                      ("Could not read from the audio stream: a frame from the media daemon at %s "
                       "was cut short.",
                       gst_zel_audio_daemon_socket),
                      ("%s", message));
  else
    GST_ELEMENT_ERROR(src, RESOURCE, READ,
                      ("Could not read from the audio stream: the media daemon at %s stopped "
                       "serving it.",
                       gst_zel_audio_daemon_socket),
                      ("%s", message));
  g_free(message);
  g_error_free(error);
  return GST_FLOW_ERROR;
}

/* A buffer of the frame's G.726 codes in the order decoders read, the
 * frame freed; `samples` is the codes it completes, which a code carried
 * across frames moves by one. NULL when no code was completed. */
static GstBuffer *repacked_g726(GstZelAudioSrc *src, ZELAudioFrame *frame, guint *samples) {
  const gsize size = zel_audio_frame_get_size(frame);
  GstBuffer *buffer = gst_buffer_new_allocate(NULL, ZEL_FRAMING_G726_REPACKED_MAX(size), NULL);
  GstMapInfo map;
  size_t codes = 0, written;

  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  written =
      zel_framing_g726_repack(&src->g726, zel_audio_frame_get_data(frame), size, map.data, &codes);
  gst_buffer_unmap(buffer, &map);
  zel_audio_frame_free(frame);
  gst_buffer_set_size(buffer, (gssize)written);
  *samples = (guint)codes;
  if (codes == 0) {
    gst_buffer_unref(buffer);
    return NULL;
  }
  return buffer;
}

static GstFlowReturn gst_zel_audio_src_create(GstPushSrc *psrc, GstBuffer **out) {
  GstZelAudioSrc *src = (GstZelAudioSrc *)psrc; /* called a frame, so unchecked */

  /* Opened in start, unless no time-out leaves the wait to this thread,
   * where a state change can end it. */
  if (src->caps == NULL) {
    switch (wait_open(src, 0)) {
      case GST_ZEL_AUDIO_READER_OK: break;
      case GST_ZEL_AUDIO_READER_FLUSHING: return GST_FLOW_FLUSHING;
      default: return GST_FLOW_ERROR;
    }
    if (!gst_zel_audio_src_negotiate(GST_BASE_SRC(src))) return GST_FLOW_NOT_NEGOTIATED;
  }

  for (;;) {
    ZELAudioFrame *frame = NULL;
    GError *error = NULL;
    GstZelAudioReaderResult result;
    GstBuffer *buffer;
    guint8 *data;
    gsize size;
    guint64 timestamp;
    guint samples;
    gint rate;

    result = gst_zel_audio_reader_next_frame(src->reader, deadline_from_now(src), &frame, &error);
    if (result == GST_ZEL_AUDIO_READER_FLUSHING) return GST_FLOW_FLUSHING;
    if (result != GST_ZEL_AUDIO_READER_OK) return stream_ended(src, result, error);

    data = zel_audio_frame_get_data(frame);
    size = zel_audio_frame_get_size(frame);
    timestamp = zel_audio_frame_get_timestamp(frame);
    samples = gst_zel_audio_frame_samples(&src->info, data, size, &rate);
    if (samples == 0 || rate <= 0) {
      GST_WARNING_OBJECT(src, "skipping a frame of %" G_GSIZE_FORMAT " bytes without audio", size);
      zel_audio_frame_free(frame);
      continue;
    }
    if (src->info.codec == ZEL_AUDIO_CODEC_G726) {
      buffer = repacked_g726(src, frame, &samples);
      if (buffer == NULL) continue;
    } else {
      /* The frame's buffer becomes the memory; the frame releases it. */
      buffer = gst_buffer_new_wrapped_full(0, data, size, 0, size, frame,
                                           (GDestroyNotify)zel_audio_frame_free);
    }
    if (!stamp(src, buffer, timestamp, samples, rate)) {
      gst_buffer_unref(buffer);
      continue;
    }
    set_frame_duration(src, gst_util_uint64_scale_int(samples, GST_SECOND, rate));
    *out = buffer;
    return GST_FLOW_OK;
  }
}
