/**
 * SECTION:element-zelaudiosink
 *
 * Plays 16-bit PCM through the device's audio output: ALSA's "default"
 * device, or one of the device's sinks. On a machine whose ALSA
 * configuration defines none of the device's sinks, "default" is not the
 * device's: the sink fails to go to READY there, and autoaudiosink takes
 * the machine's own. An audio sink on a ring buffer, as GStreamer's own: it
 * reports what the device still holds in its position and latency, pauses,
 * seeks and stops at once, and can provide the clock. The device cannot
 * pause: what it held at a pause is played on resuming.
 *
 * |[
 * gst-launch-1.0 filesrc location=x.ogg ! decodebin ! audioconvert ! audioresample ! zelaudiosink
 * ]|
 */
#include "gstzelaudiosink.h"

#include "gstzelaudiodevice.h"
#include "gstzelaudioformat.h"

#include <string.h>

GST_DEBUG_CATEGORY_STATIC(gst_zel_audio_sink_debug);
#define GST_CAT_DEFAULT gst_zel_audio_sink_debug

enum { PROP_0, PROP_DEVICE };

#define DEFAULT_DEVICE -1

/* Once it plays, the device is kept this full and no fuller: what a pause
 * or a seek throws away. Enough for the ring buffer's thread to be late by
 * a few of its periods. */
#define DEVICE_FILL (50 * GST_MSECOND)
/* The longest wait for the device between two looks at it: it is asked
 * how much it holds, so that it updates what it has played. */
#define LONGEST_WAIT_US (10 * G_TIME_SPAN_MILLISECOND)
/* The library's output starts only once it holds about half a second: a
 * ring buffer that holds less loses audio at each start, resume or seek (one
 * of 400 ms drops a live source's first 80 ms). This one is over it by a
 * margin for devices whose buffer rounds up from half a second; a live
 * pipeline's latency is this and a segment. */
#define RING_BUFFER_US (600 * G_TIME_SPAN_MILLISECOND)
/* The most the device holds, with room to spare: the library asks for half
 * a second, and a device that plays holds less. A pause keeps this much. */
#define MOST_HELD GST_SECOND

#define gst_zel_audio_sink_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE(GstZelAudioSink, gst_zel_audio_sink, GST_TYPE_AUDIO_SINK,
                        GST_DEBUG_CATEGORY_INIT(gst_zel_audio_sink_debug, "zelaudiosink", 0,
                                                "device audio sink"))
/* Above ALSA's and PulseAudio's sinks, so that autoaudiosink takes this
 * one on the device; elsewhere it fails to go to READY and autoaudiosink
 * goes on to the next. */
GST_ELEMENT_REGISTER_DEFINE(zelaudiosink, "zelaudiosink", GST_RANK_PRIMARY + 20,
                            GST_TYPE_ZEL_AUDIO_SINK)

static void gst_zel_audio_sink_set_property(GObject *object, guint prop_id, const GValue *value,
                                            GParamSpec *pspec);
static void gst_zel_audio_sink_get_property(GObject *object, guint prop_id, GValue *value,
                                            GParamSpec *pspec);
static void gst_zel_audio_sink_finalize(GObject *object);
static gboolean gst_zel_audio_sink_open(GstAudioSink *asink);
static gboolean gst_zel_audio_sink_prepare(GstAudioSink *asink, GstAudioRingBufferSpec *ring);
static gboolean gst_zel_audio_sink_unprepare(GstAudioSink *asink);
static gboolean gst_zel_audio_sink_close(GstAudioSink *asink);
static gint gst_zel_audio_sink_write(GstAudioSink *asink, gpointer data, guint length);
static guint gst_zel_audio_sink_delay(GstAudioSink *asink);
static void gst_zel_audio_sink_pause(GstAudioSink *asink);
static void gst_zel_audio_sink_discard(GstAudioSink *asink);

static void gst_zel_audio_sink_class_init(GstZelAudioSinkClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstAudioSinkClass *audiosink_class = GST_AUDIO_SINK_CLASS(klass);
  GstCaps *caps;

  gobject_class->set_property = gst_zel_audio_sink_set_property;
  gobject_class->get_property = gst_zel_audio_sink_get_property;
  gobject_class->finalize = gst_zel_audio_sink_finalize;

  g_object_class_install_property(
      gobject_class, PROP_DEVICE,
      g_param_spec_int("device", "Device",
                       "Number of the device's audio sink, -1 for the default device", -1, G_MAXINT,
                       DEFAULT_DEVICE,
                       G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));

  gst_element_class_set_static_metadata(element_class, "Device audio sink", "Sink/Audio",
                                        "Plays 16-bit PCM through the device's audio output",
                                        "libzelaudio developers");
  caps = gst_zel_audio_playback_caps();
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
  gst_caps_unref(caps);

  audiosink_class->open = GST_DEBUG_FUNCPTR(gst_zel_audio_sink_open);
  audiosink_class->prepare = GST_DEBUG_FUNCPTR(gst_zel_audio_sink_prepare);
  audiosink_class->unprepare = GST_DEBUG_FUNCPTR(gst_zel_audio_sink_unprepare);
  audiosink_class->close = GST_DEBUG_FUNCPTR(gst_zel_audio_sink_close);
  audiosink_class->write = GST_DEBUG_FUNCPTR(gst_zel_audio_sink_write);
  audiosink_class->delay = GST_DEBUG_FUNCPTR(gst_zel_audio_sink_delay);
  /* The device cannot pause: a pause drops what it holds and gives it
   * again on resuming; a flush or a stop drops it for good. */
  audiosink_class->pause = GST_DEBUG_FUNCPTR(gst_zel_audio_sink_pause);
  audiosink_class->reset = GST_DEBUG_FUNCPTR(gst_zel_audio_sink_discard);
  audiosink_class->stop = GST_DEBUG_FUNCPTR(gst_zel_audio_sink_discard);
  /* The class copied its parent's pointer to the extension: pointed at its
   * own copy first, so that no other audio sink takes this one's hook. */
  audiosink_class->extension =
      G_TYPE_CLASS_GET_PRIVATE(klass, GST_TYPE_AUDIO_SINK, GstAudioSinkClassExtension);
  audiosink_class->extension->clear_all = GST_DEBUG_FUNCPTR(gst_zel_audio_sink_discard);
}

static void gst_zel_audio_sink_init(GstZelAudioSink *sink) {
  sink->device = DEFAULT_DEVICE;
  /* The ring buffer holds more than the device takes before it starts,
   * so that the start fills the device from it at once: the clock then
   * runs from the start and the latency, the ring buffer's, covers what
   * the device holds. */
  g_object_set(sink, "buffer-time", (gint64)RING_BUFFER_US, NULL);
  g_mutex_init(&sink->lock);
  g_cond_init(&sink->dropped);
}

static void gst_zel_audio_sink_finalize(GObject *object) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(object);

  g_free(sink->device_name);
  g_mutex_clear(&sink->lock);
  g_cond_clear(&sink->dropped);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static void gst_zel_audio_sink_set_property(GObject *object, guint prop_id, const GValue *value,
                                            GParamSpec *pspec) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(object);

  switch (prop_id) {
    case PROP_DEVICE: g_atomic_int_set(&sink->device, g_value_get_int(value)); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

static void gst_zel_audio_sink_get_property(GObject *object, guint prop_id, GValue *value,
                                            GParamSpec *pspec) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(object);

  switch (prop_id) {
    case PROP_DEVICE: g_value_set_int(value, g_atomic_int_get(&sink->device)); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

static gchar *library_message(const GError *error) {
  return g_strchomp(g_strdup(error->message));
}

/* Read without the object lock: the ring buffer calls this holding its own
 * lock, which unparenting takes after the object lock. */
static gint device_number(GstZelAudioSink *sink) {
  return g_atomic_int_get(&sink->device);
}

/* Posts the library's `error`, which it frees, as the output's failing to
 * open. */
static void post_open_error(GstZelAudioSink *sink, GError *error) {
  gchar *message = library_message(error);

  GST_ELEMENT_ERROR(sink, RESOURCE, OPEN_WRITE,
                    ("Could not open the audio output %s.", sink->device_name), ("%s", message));
  g_free(message);
  g_error_free(error);
}

/* Opens the output for this rate and channel count, posting an error that
 * names the device when it cannot be. */
static ZELAudioOutput *open_output(GstZelAudioSink *sink, gint rate, gint channels) {
  GError *error = NULL;
  ZELAudioOutput *output = zel_audio_open_output_pcm_16(
      device_number(sink), rate, (ZELAudioChannelCapability)(channels - 1), &error);

  if (output == NULL) post_open_error(sink, error);
  return output;
}

/* Fails where the device has no sink: ALSA's "default" is then another
 * machine's sound, which autoaudiosink is to take through its own sink. */
static gboolean require_device_sinks(GstZelAudioSink *sink) {
  GError *error = NULL;
  gchar *message;

  if (gst_zel_audio_device_has_sinks(&error)) return TRUE;
  message = library_message(error);
  GST_ELEMENT_ERROR(sink, RESOURCE, NOT_FOUND,
                    ("Not on the device: its ALSA configuration defines no audio sink "
                     "plug:audiosinkN."),
                    ("ALSA's \"default\" is played to only where the device's sinks are "
                     "defined; device=N plays to plug:audiosinkN. plug:audiosink0: %s",
                     message));
  g_free(message);
  g_error_free(error);
  return FALSE;
}

/* A device that is not there fails the change to READY, as with ALSA's
 * own sink: the output is opened once and closed again. */
static gboolean gst_zel_audio_sink_open(GstAudioSink *asink) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(asink);
  const gint device = device_number(sink);
  GError *error = NULL;

  g_free(sink->device_name);
  sink->device_name = gst_zel_audio_output_name(device);
  if (device < 0 && !require_device_sinks(sink)) return FALSE;
  if (gst_zel_audio_output_opens(device, &error)) return TRUE;
  post_open_error(sink, error);
  return FALSE;
}

static gboolean gst_zel_audio_sink_close(GstAudioSink *asink) {
  (void)asink;
  return TRUE;
}

static gboolean gst_zel_audio_sink_prepare(GstAudioSink *asink, GstAudioRingBufferSpec *ring) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(asink);
  const gint rate = GST_AUDIO_INFO_RATE(&ring->info);
  const gint channels = GST_AUDIO_INFO_CHANNELS(&ring->info);
  const gint bytes_per_frame = GST_AUDIO_INFO_BPF(&ring->info);
  ZELAudioOutput *output;

  GST_DEBUG_OBJECT(sink, "opening %s at %d Hz, %d channels", sink->device_name, rate, channels);
  output = open_output(sink, rate, channels);
  if (output == NULL) return FALSE;

  g_mutex_lock(&sink->lock);
  sink->output = output;
  sink->bytes_per_frame = bytes_per_frame;
  sink->rate = rate;
  sink->fill_frames = (glong)gst_util_uint64_scale_int(DEVICE_FILL, rate, GST_SECOND);
  sink->playing = FALSE;
  sink->given = 0;
  sink->history = gst_zel_audio_history_new(
      (gsize)gst_util_uint64_scale_int(MOST_HELD, rate, GST_SECOND) * (gsize)bytes_per_frame);
  sink->owed = g_byte_array_new();
  sink->keeping = FALSE;
  sink->chunk_size = (gsize)ring->segsize;
  sink->chunk = g_malloc(sink->chunk_size);
  g_mutex_unlock(&sink->lock);
  return TRUE;
}

static gboolean gst_zel_audio_sink_unprepare(GstAudioSink *asink) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(asink);
  ZELAudioOutput *output;

  g_mutex_lock(&sink->lock);
  output = sink->output;
  sink->output = NULL;
  gst_zel_audio_history_free(sink->history);
  sink->history = NULL;
  if (sink->owed != NULL) g_byte_array_unref(sink->owed);
  sink->owed = NULL;
  g_clear_pointer(&sink->chunk, g_free);
  g_mutex_unlock(&sink->lock);
  if (output == NULL) return TRUE;
  /* What is left was not asked for: a stop is at once. */
  zel_audio_output_drop_pcm_16(output, NULL);
  zel_audio_output_close_pcm_16(output, NULL);
  return TRUE;
}

/* Frames the device holds; 0 when it cannot tell. */
static glong device_delay(ZELAudioOutput *output) {
  glong frames = 0;

  if (!zel_audio_output_get_delay_pcm_16(output, &frames, NULL)) return 0;
  return MAX(frames, 0);
}

/* Waits while the playing device plays down to its fill, with room for
 * `frames`; FALSE when a drop came since the write began (what is being
 * written is not to be given now). A device that stops playing meanwhile
 * is filled again. Called on the ring buffer's thread with the lock held. */
static gboolean wait_for_room(GstZelAudioSink *sink, glong frames, guint drops) {
  glong held = device_delay(sink->output);

  while (held + frames > sink->fill_frames) {
    const gint64 wait_us = (gint64)gst_util_uint64_scale_int(
        (guint64)(held + frames - sink->fill_frames), G_USEC_PER_SEC, sink->rate);
    glong now_held;

    g_cond_wait_until(&sink->dropped, &sink->lock,
                      g_get_monotonic_time() + CLAMP(wait_us, 1000, LONGEST_WAIT_US));
    if (sink->drops != drops) return FALSE;
    now_held = device_delay(sink->output);
    if (now_held >= held) {
      sink->playing = FALSE;
      sink->given = now_held;
      break;
    }
    held = now_held;
  }
  return TRUE;
}

typedef enum {
  GIVEN,  /* the device has it */
  KEPT,   /* a drop came before or while it was given: taken as not given */
  FAILED, /* the device failed; `error` says how */
} Given;

/* Gives `size` bytes to the device once it has room for them, with the
 * lock held but for the play call; `owed` when they are the front of what
 * the sink owes. */
static Given give(GstZelAudioSink *sink, const guint8 *data, gsize size, gboolean owed, guint drops,
                  GError **error) {
  const glong frames = (glong)(size / (gsize)sink->bytes_per_frame);
  ZELAudioFrame frame = {0};
  gboolean played;

  /* No release function: the data stays its owner's. */
  frame.data = (gpointer)data;
  frame.size = size;
  if (sink->drops != drops) return KEPT;
  /* A device that does not play (opened, dropped, or stopped by an
   * underrun) starts only once it is full: it is given what the ring
   * buffer holds at once, which is more, and plays once it holds less than
   * it was given. */
  if (!sink->playing) {
    const glong held = device_delay(sink->output);

    sink->playing = held > 0 && held < sink->given;
    sink->given = held + frames;
  }
  if (sink->playing && !wait_for_room(sink, frames, drops)) return KEPT;
  g_mutex_unlock(&sink->lock);
  /* Unlocked, so that a drop from another thread, which the library
   * allows, ends a play call that a device which stopped holds. A play
   * call a drop ends is taken to have given nothing: it waited for a full
   * device to start, and took nothing till then but where the device's
   * buffer is not a whole number of segments, or where it stalled; the
   * part it took is then heard twice. */
  played = zel_audio_output_play_pcm_16(sink->output, &frame, error);
  g_mutex_lock(&sink->lock);
  if (sink->drops != drops) {
    g_clear_error(error);
    return KEPT;
  }
  if (!played) return FAILED;
  gst_zel_audio_history_append(sink->history, data, size);
  if (owed) g_byte_array_remove_range(sink->owed, 0, (guint)size);
  return GIVEN;
}

/* Gives what the sink owes, a segment at a time, from a copy that a drop
 * cannot move. */
static Given give_owed(GstZelAudioSink *sink, guint drops, GError **error) {
  Given given = GIVEN;

  while (given == GIVEN && sink->owed->len > 0) {
    const gsize size = MIN(sink->owed->len, sink->chunk_size);

    memcpy(sink->chunk, sink->owed->data, size);
    given = give(sink, sink->chunk, size, TRUE, drops, error);
  }
  return given;
}

static gint gst_zel_audio_sink_write(GstAudioSink *asink, gpointer data, guint length) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(asink);
  GError *error = NULL;
  Given given;
  guint drops;

  g_mutex_lock(&sink->lock);
  drops = sink->drops;
  given = give_owed(sink, drops, &error);
  if (given == GIVEN) given = give(sink, data, length, FALSE, drops, &error);
  /* The ring buffer counts the segment as played: one that a pause kept
   * from the device is owed; one a flush or a stop kept is not wanted. */
  if (given == KEPT && sink->keeping) g_byte_array_append(sink->owed, data, length);
  g_mutex_unlock(&sink->lock);
  if (given == FAILED) {
    gchar *message = library_message(error);

    GST_ELEMENT_ERROR(sink, RESOURCE, WRITE,
                      ("Could not write to the audio output %s.", sink->device_name),
                      ("%s", message));
    g_free(message);
    g_error_free(error);
    return -1;
  }
  return (gint)length;
}

/* What the device holds and what the sink owes it: both counted as played
 * by the ring buffer, neither heard yet. */
static guint gst_zel_audio_sink_delay(GstAudioSink *asink) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(asink);
  glong frames = 0;

  g_mutex_lock(&sink->lock);
  if (sink->output != NULL)
    frames = device_delay(sink->output) + (glong)(sink->owed->len / (guint)sink->bytes_per_frame);
  g_mutex_unlock(&sink->lock);
  return (guint)frames;
}

/* Stops the device at once and ends a write that waits; from another
 * thread than the ring buffer's, with the lock held. */
static void drop_device(GstZelAudioSink *sink, gboolean keeping) {
  zel_audio_output_drop_pcm_16(sink->output, NULL);
  sink->drops++;
  sink->keeping = keeping;
  sink->playing = FALSE;
  sink->given = 0;
  g_cond_broadcast(&sink->dropped);
}

/* A pause: the device stops at once, and what it held is owed to it,
 * before what the sink already owed. */
static void gst_zel_audio_sink_pause(GstAudioSink *asink) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(asink);

  g_mutex_lock(&sink->lock);
  if (sink->output != NULL) {
    /* Dropped right after it is asked: what it plays in between is heard
     * twice. */
    const glong held = device_delay(sink->output);

    drop_device(sink, TRUE);
    gst_zel_audio_history_take_last(sink->history, (gsize)held * (gsize)sink->bytes_per_frame,
                                    sink->owed);
  }
  g_mutex_unlock(&sink->lock);
}

/* A flush or a stop: the device stops at once, and nothing old is heard
 * afterwards. A flushing seek pauses the ring buffer first, and clears it
 * last: this drops what that pause kept. */
static void gst_zel_audio_sink_discard(GstAudioSink *asink) {
  GstZelAudioSink *sink = GST_ZEL_AUDIO_SINK(asink);

  g_mutex_lock(&sink->lock);
  if (sink->output != NULL) {
    drop_device(sink, FALSE);
    gst_zel_audio_history_clear(sink->history);
    g_byte_array_set_size(sink->owed, 0);
  }
  g_mutex_unlock(&sink->lock);
}
