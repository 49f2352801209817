/**
 * SECTION:element-zelaudiosink
 *
 * Plays 16-bit PCM through the device's audio output: ALSA's "default"
 * device, or one of the device's sinks.
 *
 * |[
 * gst-launch-1.0 filesrc location=x.ogg ! decodebin ! audioconvert ! audioresample ! zelaudiosink
 * ]|
 */
#include "gstzelaudiosink.h"

#include "gstzelaudioformat.h"

GST_DEBUG_CATEGORY_STATIC(gst_zel_audio_sink_debug);
#define GST_CAT_DEFAULT gst_zel_audio_sink_debug

enum { PROP_0, PROP_DEVICE };

#define DEFAULT_DEVICE -1

#define gst_zel_audio_sink_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE(GstZelAudioSink, gst_zel_audio_sink, GST_TYPE_BASE_SINK,
                        GST_DEBUG_CATEGORY_INIT(gst_zel_audio_sink_debug, "zelaudiosink", 0,
                                                "device audio sink"))
GST_ELEMENT_REGISTER_DEFINE(zelaudiosink, "zelaudiosink", GST_RANK_NONE, GST_TYPE_ZEL_AUDIO_SINK)

static void gst_zel_audio_sink_set_property(GObject *object, guint prop_id, const GValue *value,
                                            GParamSpec *pspec);
static void gst_zel_audio_sink_get_property(GObject *object, guint prop_id, GValue *value,
                                            GParamSpec *pspec);
static gboolean gst_zel_audio_sink_set_caps(GstBaseSink *bsink, GstCaps *caps);
static gboolean gst_zel_audio_sink_stop(GstBaseSink *bsink);
static gboolean gst_zel_audio_sink_event(GstBaseSink *bsink, GstEvent *event);
static GstFlowReturn gst_zel_audio_sink_render(GstBaseSink *bsink, GstBuffer *buffer);

/* What playback accepts: the raw codec's rates, mono or stereo. */
static GstCaps *template_caps(void) {
  GstStructure *s = gst_structure_new("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                      G_TYPE_STRING, "interleaved", "channels", GST_TYPE_INT_RANGE,
                                      1, (gint)ZEL_AUDIO_CHANNEL_STEREO + 1, NULL);
  GValue rates = G_VALUE_INIT;

  gst_zel_audio_raw_rates(&rates);
  gst_structure_take_value(s, "rate", &rates);
  return gst_caps_new_full(s, NULL);
}

static void gst_zel_audio_sink_class_init(GstZelAudioSinkClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSinkClass *basesink_class = GST_BASE_SINK_CLASS(klass);
  GstCaps *caps;

  gobject_class->set_property = gst_zel_audio_sink_set_property;
  gobject_class->get_property = gst_zel_audio_sink_get_property;

  g_object_class_install_property(
      gobject_class, PROP_DEVICE,
      g_param_spec_int("device", "Device",
                       "Number of the device's audio sink, -1 for the default device", -1, G_MAXINT,
                       DEFAULT_DEVICE,
                       G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));

  gst_element_class_set_static_metadata(element_class, "Device audio sink", "Sink/Audio",
                                        "Plays 16-bit PCM through the device's audio output",
                                        "libzelaudio developers");
  /* Built from the capability queries, so that the rates have one home. */
  caps = template_caps();
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
  gst_caps_unref(caps);

  basesink_class->set_caps = GST_DEBUG_FUNCPTR(gst_zel_audio_sink_set_caps);
  basesink_class->stop = GST_DEBUG_FUNCPTR(gst_zel_audio_sink_stop);
  basesink_class->event = GST_DEBUG_FUNCPTR(gst_zel_audio_sink_event);
  basesink_class->render = GST_DEBUG_FUNCPTR(gst_zel_audio_sink_render);
}

static void gst_zel_audio_sink_init(GstZelAudioSink *sink) {
  sink->device = DEFAULT_DEVICE;
  /* Like any audio sink: each buffer is played at its time on the clock. */
  gst_base_sink_set_sync(GST_BASE_SINK(sink), TRUE);
}

static void gst_zel_audio_sink_set_property(GObject *object, guint prop_id, const GValue *value,
                                            GParamSpec *pspec) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(object);

  switch (prop_id) {
    case PROP_DEVICE:
      GST_OBJECT_LOCK(sink);
      sink->device = g_value_get_int(value);
      GST_OBJECT_UNLOCK(sink);
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

static void gst_zel_audio_sink_get_property(GObject *object, guint prop_id, GValue *value,
                                            GParamSpec *pspec) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(object);

  switch (prop_id) {
    case PROP_DEVICE:
      GST_OBJECT_LOCK(sink);
      g_value_set_int(value, sink->device);
      GST_OBJECT_UNLOCK(sink);
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

static gchar *library_message(const GError *error) {
  return g_strchomp(g_strdup(error->message));
}

/* Plays out what the output holds and closes it. */
static gboolean close_output(GstZelAudioSink *sink, gboolean report) {
  GError *error = NULL;
  gboolean ok;

  if (sink->output == NULL) return TRUE;
  ok = zel_audio_output_close_pcm_16(sink->output, &error);
  sink->output = NULL;
  if (!ok) {
    gchar *message = library_message(error);

    if (report)
      GST_ELEMENT_ERROR(sink, RESOURCE, CLOSE, ("Could not close the audio output."),
                        ("%s", message));
    else
      GST_WARNING_OBJECT(sink, "closing the output: %s", message);
    g_free(message);
    g_error_free(error);
  }
  return ok;
}

static gboolean open_output(GstZelAudioSink *sink) {
  GError *error = NULL;
  gint device;

  GST_OBJECT_LOCK(sink);
  device = sink->device;
  GST_OBJECT_UNLOCK(sink);
  GST_DEBUG_OBJECT(sink, "opening device %d at %d Hz, %d channels", device,
                   GST_AUDIO_INFO_RATE(&sink->info), GST_AUDIO_INFO_CHANNELS(&sink->info));
  sink->output = zel_audio_open_output_pcm_16(
      device, GST_AUDIO_INFO_RATE(&sink->info),
      (ZELAudioChannelCapability)(GST_AUDIO_INFO_CHANNELS(&sink->info) - 1), &error);
  if (sink->output == NULL) {
    gchar *message = library_message(error);

    GST_ELEMENT_ERROR(sink, RESOURCE, OPEN_WRITE, ("Could not open the audio output."),
                      ("%s", message));
    g_free(message);
    g_error_free(error);
    return FALSE;
  }
  return TRUE;
}

static gboolean gst_zel_audio_sink_set_caps(GstBaseSink *bsink, GstCaps *caps) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(bsink);
  GstAudioInfo info;

  if (!gst_audio_info_from_caps(&info, caps)) {
    GST_WARNING_OBJECT(sink, "cannot play %" GST_PTR_FORMAT, (gpointer)caps);
    return FALSE;
  }
  if (sink->have_info && gst_audio_info_is_equal(&info, &sink->info)) return TRUE;
  /* The output is opened for one format: play out the old one first. */
  close_output(sink, TRUE);
  sink->info = info;
  sink->have_info = TRUE;
  return TRUE;
}

static gboolean gst_zel_audio_sink_stop(GstBaseSink *bsink) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(bsink);

  close_output(sink, FALSE);
  sink->have_info = FALSE;
  return TRUE;
}

static gboolean gst_zel_audio_sink_event(GstBaseSink *bsink, GstEvent *event) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(bsink);

  /* The base class waits for the end of the last buffer on the clock, then
   * posts EOS; what the device still holds is played out before that. */
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) close_output(sink, TRUE);
  return GST_BASE_SINK_CLASS(parent_class)->event(bsink, event);
}

static GstFlowReturn gst_zel_audio_sink_render(GstBaseSink *bsink, GstBuffer *buffer) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(bsink);
  ZELAudioFrame frame = {0};
  GError *error = NULL;
  GstMapInfo map;
  gboolean played;

  if (!sink->have_info) {
    GST_ELEMENT_ERROR(sink, CORE, NEGOTIATION, (NULL), ("no caps before the first buffer"));
    return GST_FLOW_NOT_NEGOTIATED;
  }
  if (sink->output == NULL && !open_output(sink)) return GST_FLOW_ERROR;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    GST_ELEMENT_ERROR(sink, RESOURCE, READ, (NULL), ("cannot read the buffer"));
    return GST_FLOW_ERROR;
  }
  /* No release function: the data stays the buffer's. */
  frame.data = map.data;
  frame.size = map.size;
  played = zel_audio_output_play_pcm_16(sink->output, &frame, &error);
  gst_buffer_unmap(buffer, &map);
  if (!played) {
    gchar *message = library_message(error);

    GST_ELEMENT_ERROR(sink, RESOURCE, WRITE, ("Could not write to the audio output."),
                      ("%s", message));
    g_free(message);
    g_error_free(error);
    return GST_FLOW_ERROR;
  }
  return GST_FLOW_OK;
}
