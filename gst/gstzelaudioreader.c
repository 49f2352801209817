#include "gstzelaudioreader.h"

GST_DEBUG_CATEGORY_EXTERN(gst_zel_audio_src_debug);
#define GST_CAT_DEFAULT gst_zel_audio_src_debug

/* How long stop waits for the thread to close its stream before leaving it
 * to finish on its own: a pull on a working daemon returns within a frame. */
#define STOP_WAIT (150 * G_TIME_SPAN_MILLISECOND)
/* Failed pulls in a row taken as a stream that has ended; a single one is a
 * frame the daemon could not deliver. */
#define MAX_FAILED_PULLS 3
/* How long the streaming thread waits awake for a frame before it sleeps,
 * while frames come faster than that. */
#define AWAKE_WAIT (G_TIME_SPAN_MILLISECOND / 10)

struct _GstZelAudioReader {
  gint refcount;
  GstZelAudioRequest request;
  GThread *thread;

  GMutex lock;
  GCond cond;
  /* All below under lock. */
  gboolean opened;
  gboolean ended;    /* no frame will come after the queued ones */
  gboolean finished; /* the thread has closed its stream */
  gboolean stopping;
  gboolean flushing;
  GstZelAudioStreamInfo info;
  GError *error;
  GQueue frames;
  guint queued;
  guint waiting;   /* threads in a wait on cond */
  gint queued_now; /* frames.length, also readable without the lock */

  /* The streaming thread's alone. */
  gboolean stay_awake; /* the last frame came within AWAKE_WAIT */
};

/* Waits and wakes that skip the wake-up call when nobody waits: a frame
 * passes from the reader to the streaming thread with no system call
 * whenever the other side is busy. Called with the lock held. */
static void reader_wait(GstZelAudioReader *reader) {
  reader->waiting++;
  g_cond_wait(&reader->cond, &reader->lock);
  reader->waiting--;
}

static gboolean reader_wait_until(GstZelAudioReader *reader, gint64 deadline) {
  gboolean woken;

  reader->waiting++;
  woken = g_cond_wait_until(&reader->cond, &reader->lock, deadline);
  reader->waiting--;
  return woken;
}

static void reader_wake(GstZelAudioReader *reader) {
  if (reader->waiting > 0) g_cond_broadcast(&reader->cond);
}

static void reader_unref(GstZelAudioReader *reader) {
  if (!g_atomic_int_dec_and_test(&reader->refcount)) return;
  g_queue_clear_full(&reader->frames, (GDestroyNotify)zel_audio_frame_free);
  g_clear_error(&reader->error);
  g_mutex_clear(&reader->lock);
  g_cond_clear(&reader->cond);
  g_free(reader);
}

static ZELAudioStream *open_for_codec(const GstZelAudioRequest *r, GError **error) {
  switch (r->codec) {
    case ZEL_AUDIO_CODEC_RAW:
      return zel_audio_open_pcm_16_stream(r->source, r->samplerate, r->channels, error);
    case ZEL_AUDIO_CODEC_G711: return zel_audio_open_g711_stream(r->source, error);
    case ZEL_AUDIO_CODEC_G726: return zel_audio_open_g726_stream(r->bitrate, r->source, error);
    case ZEL_AUDIO_CODEC_AAC:
      return zel_audio_open_aac_stream(r->bitrate, r->samplerate, r->source, r->channels, error);
    case ZEL_AUDIO_CODEC_OPUS:
      return zel_audio_open_opus_stream(r->bitrate, r->samplerate, r->source, r->channels, error);
  }
  g_set_error(error, ZEL_AUDIO_ERROR, ZEL_AUDIO_ERROR_CODEC_NOT_SUPPORTED,
              "Specified codec is not supported");
  return NULL;
}

static void describe(ZELAudioStream *stream, GstZelAudioStreamInfo *info) {
  ZELAudioChannelCapability channels = ZEL_AUDIO_CHANNEL_MONO;

  zel_audio_stream_get_codec(stream, &info->codec);
  zel_audio_stream_get_channel_capability(stream, &channels);
  info->channels = (gint)channels + 1;
  info->samplerate = zel_audio_stream_get_samplerate(stream);
  info->bitrate = zel_audio_stream_get_bitrate(stream);
  info->period_ms = zel_audio_stream_get_period_time(stream);
}

/* Pulls until stopped or the stream ends; called and returns with the lock
 * held. */
static void pull_frames(GstZelAudioReader *reader, ZELAudioStream *stream) {
  guint failed = 0;

  while (!reader->stopping) {
    ZELAudioFrame *frame;
    GError *error = NULL;

    if (reader->frames.length >= reader->queued) {
      reader_wait(reader);
      continue;
    }
    g_mutex_unlock(&reader->lock);
    frame = zel_audio_stream_get_frame(stream, &error);
    g_mutex_lock(&reader->lock);

    if (frame != NULL) {
      failed = 0;
      g_queue_push_tail(&reader->frames, frame);
      g_atomic_int_inc(&reader->queued_now);
      reader_wake(reader);
      continue;
    }
    if (error->code != ZEL_AUDIO_ERROR_CONNECTION && ++failed < MAX_FAILED_PULLS) {
      GST_WARNING("missing frame: %s", error->message);
      g_error_free(error);
      continue;
    }
    reader->error = error;
    return;
  }
}

static gpointer reader_thread(gpointer data) {
  GstZelAudioReader *reader = data;
  GError *error = NULL;
  ZELAudioStream *stream = open_for_codec(&reader->request, &error);

  g_mutex_lock(&reader->lock);
  if (stream != NULL) {
    describe(stream, &reader->info);
    reader->opened = TRUE;
    reader_wake(reader);
    pull_frames(reader, stream);
  } else {
    reader->error = error;
  }
  reader->ended = TRUE;
  reader_wake(reader);
  g_mutex_unlock(&reader->lock);

  if (stream != NULL) zel_audio_stream_close(stream, NULL);

  g_mutex_lock(&reader->lock);
  reader->finished = TRUE;
  reader_wake(reader);
  g_mutex_unlock(&reader->lock);
  reader_unref(reader);
  return NULL;
}

GstZelAudioReader *gst_zel_audio_reader_start(const GstZelAudioRequest *request, guint queued,
                                              GError **error) {
  GstZelAudioReader *reader = g_new0(GstZelAudioReader, 1);

  reader->refcount = 2; /* the caller's and the thread's */
  reader->request = *request;
  reader->queued = MAX(queued, 1);
  reader->stay_awake = TRUE;
  g_mutex_init(&reader->lock);
  g_cond_init(&reader->cond);
  g_queue_init(&reader->frames);
  reader->thread = g_thread_try_new("zelaudiosrc", reader_thread, reader, error);
  if (reader->thread == NULL) {
    reader->refcount = 1;
    reader_unref(reader);
    return NULL;
  }
  return reader;
}

GstZelAudioReaderResult gst_zel_audio_reader_wait_open(GstZelAudioReader *reader,
                                                       GstZelAudioStreamInfo *info,
                                                       GError **error) {
  GstZelAudioReaderResult result;

  g_mutex_lock(&reader->lock);
  while (!reader->flushing && !reader->opened && !reader->ended) reader_wait(reader);
  if (reader->flushing) {
    result = GST_ZEL_AUDIO_READER_FLUSHING;
  } else if (reader->opened) {
    *info = reader->info;
    result = GST_ZEL_AUDIO_READER_OK;
  } else {
    g_propagate_error(error, g_error_copy(reader->error));
    result = GST_ZEL_AUDIO_READER_ERROR;
  }
  g_mutex_unlock(&reader->lock);
  return result;
}

GstZelAudioReaderResult gst_zel_audio_reader_next_frame(GstZelAudioReader *reader,
                                                        ZELAudioFrame **frame, GError **error) {
  GstZelAudioReaderResult result = GST_ZEL_AUDIO_READER_OK;

  /* A daemon that answers at once has the next frame a pull's round trip
   * away: waiting for it awake spares both threads a sleep and a wake-up.
   * Frames paced in real time come a period apart, and the thread sleeps
   * at once. */
  if (reader->stay_awake && g_atomic_int_get(&reader->queued_now) == 0) {
    const gint64 awake_until = g_get_monotonic_time() + AWAKE_WAIT;

    while (g_atomic_int_get(&reader->queued_now) == 0 && g_get_monotonic_time() < awake_until)
      g_thread_yield();
  }

  g_mutex_lock(&reader->lock);
  if (!reader->flushing && reader->frames.length == 0 && !reader->ended) {
    const gint64 asleep_since = g_get_monotonic_time();

    while (!reader->flushing && reader->frames.length == 0 && !reader->ended) reader_wait(reader);
    reader->stay_awake = g_get_monotonic_time() - asleep_since < AWAKE_WAIT;
  }
  if (reader->flushing) {
    result = GST_ZEL_AUDIO_READER_FLUSHING;
  } else if (reader->frames.length > 0) {
    *frame = g_queue_pop_head(&reader->frames);
    g_atomic_int_add(&reader->queued_now, -1);
    reader_wake(reader);
  } else {
    if (reader->error != NULL)
      g_propagate_error(error, g_error_copy(reader->error));
    else
      g_set_error(error, ZEL_AUDIO_ERROR, ZEL_AUDIO_ERROR_GENERIC, "Could not get audio frame");
    result = GST_ZEL_AUDIO_READER_ERROR;
  }
  g_mutex_unlock(&reader->lock);
  return result;
}

void gst_zel_audio_reader_set_flushing(GstZelAudioReader *reader, gboolean flushing) {
  g_mutex_lock(&reader->lock);
  reader->flushing = flushing;
  reader_wake(reader);
  g_mutex_unlock(&reader->lock);
}

void gst_zel_audio_reader_stop(GstZelAudioReader *reader) {
  const gint64 deadline = g_get_monotonic_time() + STOP_WAIT;
  gboolean finished;

  g_mutex_lock(&reader->lock);
  reader->stopping = TRUE;
  reader_wake(reader);
  while (!reader->finished && reader_wait_until(reader, deadline))
    ;
  finished = reader->finished;
  g_mutex_unlock(&reader->lock);

  if (finished) {
    g_thread_join(reader->thread);
  } else {
    GST_WARNING("the media daemon does not answer; its stream is closed once it does");
    g_thread_unref(reader->thread);
  }
  reader_unref(reader);
}
