#include "gstzelaudioreader.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

#include "daemon_socket.h"

GST_DEBUG_CATEGORY_EXTERN(gst_zel_audio_src_debug);
#define GST_CAT_DEFAULT gst_zel_audio_src_debug

const gchar gst_zel_audio_daemon_socket[] = ZELAUDIO_DAEMON_SOCKET_PATH;

/* How long stop waits for the thread to close its stream before leaving it
 * to finish on its own: a pull on a working daemon returns within a frame. */
#define STOP_WAIT (150 * G_TIME_SPAN_MILLISECOND)
/* Failed pulls in a row taken as a stream that has ended; a single one is a
 * frame the daemon could not deliver. */
#define MAX_FAILED_PULLS 3
/* A pull paced in real time waits about a frame's length; one that returns
 * within half of that (and at least this long) comes from a daemon that
 * answers at once, or from a backlog, however long a busy machine kept the
 * reader from running. */
#define QUICK_PULL G_TIME_SPAN_MILLISECOND
/* How often a streaming thread that frames reach quickly looks for them
 * itself, while they wake it only a batch at a time. */
#define LOOK_AGAIN (2 * G_TIME_SPAN_MILLISECOND)
/* Time for a daemon's exit to have closed its socket once its streams are
 * closed. */
#define DEATH_SETTLES (100 * G_TIME_SPAN_MILLISECOND)

/* Frames in the order they were pulled, in an array allocated once: the
 * hand-off allocates nothing per frame. */
typedef struct {
  ZELAudioFrame **frames;
  guint length;
  guint next; /* the first not yet taken */
} FrameBatch;

static void batch_init(FrameBatch *batch, guint capacity) {
  batch->frames = g_new0(ZELAudioFrame *, capacity);
  batch->length = batch->next = 0;
}

static void batch_push(FrameBatch *batch, ZELAudioFrame *frame) {
  batch->frames[batch->length++] = frame;
}

static gboolean batch_is_empty(const FrameBatch *batch) {
  return batch->next == batch->length;
}

static ZELAudioFrame *batch_pop(FrameBatch *batch) {
  ZELAudioFrame *frame = batch->frames[batch->next];

  batch->frames[batch->next++] = NULL;
  return frame;
}

static void batch_clear(FrameBatch *batch) {
  while (!batch_is_empty(batch)) zel_audio_frame_free(batch_pop(batch));
  batch->length = batch->next = 0;
}

struct _GstZelAudioReader {
  gint refcount;
  GstZelAudioRequest request;
  GThread *thread;

  GMutex lock;
  GCond cond;
  /* All below under lock. */
  gboolean opened;
  gboolean ended;    /* no frame will come after the queued ones */
  gboolean closed;   /* ended by the daemon closing the stream after whole frames */
  gboolean finished; /* the thread has closed its stream */
  gboolean stopping;
  gboolean flushing;
  gboolean playing;
  gint stale; /* set at a pause: what the streaming thread took is stale */
  GstZelAudioStreamInfo info;
  gint64 frame_us; /* the stream's nominal frame length */
  gint64 quick_us; /* pulls shorter than this came at once */
  GError *error;
  FrameBatch frames; /* pulled, not yet taken */
  guint queued;
  guint wake_batch;     /* frames from quick pulls that wake the streaming thread */
  guint waiting;        /* threads in a wait on cond */
  gboolean frames_fast; /* the streaming thread's last wait for a frame was short */

  /* The streaming thread's alone: frames taken from `frames` a batch at a
   * time, so that the two threads meet once a batch. The two arrays trade
   * places at each meeting. */
  FrameBatch taken;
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

/* A wait until `deadline`, for ever when it is 0; FALSE once it passed. */
static gboolean reader_wait_until_or_ever(GstZelAudioReader *reader, gint64 deadline) {
  if (deadline == 0) {
    reader_wait(reader);
    return TRUE;
  }
  return reader_wait_until(reader, deadline) || g_get_monotonic_time() < deadline;
}

static void reader_wake(GstZelAudioReader *reader) {
  if (reader->waiting > 0) g_cond_broadcast(&reader->cond);
}

void gst_zel_audio_reader_unref(GstZelAudioReader *reader) {
  if (!g_atomic_int_dec_and_test(&reader->refcount)) return;
  batch_clear(&reader->frames);
  batch_clear(&reader->taken);
  g_free(reader->frames.frames);
  g_free(reader->taken.frames);
  g_clear_error(&reader->error);
  g_mutex_clear(&reader->lock);
  g_cond_clear(&reader->cond);
  g_free(reader);
}

static gint daemon_refusal(void) {
  struct sockaddr_un address;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  gint refusal = 0;

  if (fd < 0) return 0; /* cannot tell: say nothing more */
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  G_STATIC_ASSERT(sizeof(ZELAUDIO_DAEMON_SOCKET_PATH) <= sizeof(address.sun_path));
  memcpy(address.sun_path, ZELAUDIO_DAEMON_SOCKET_PATH, sizeof(ZELAUDIO_DAEMON_SOCKET_PATH));
  if (connect(fd, (const struct sockaddr *)&address, sizeof(address)) != 0) refusal = errno;
  close(fd);
  return refusal;
}

gint gst_zel_audio_daemon_missing(void) {
  struct stat st;

  if (stat(ZELAUDIO_DAEMON_SOCKET_PATH, &st) != 0) return errno;
  return S_ISSOCK(st.st_mode) ? 0 : ENOTSOCK;
}

gboolean gst_zel_audio_daemon_answers(void) {
  return daemon_refusal() == 0;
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

/* Records why the pulls ended. A PULL that can no longer be sent after
 * whole frames is a connection the daemon closed: the end of the stream
 * while the daemon still answers, a daemon that is gone otherwise. A frame
 * cut short lost audio: an error even from a daemon that still answers. */
static void end_pulls(GstZelAudioReader *reader, GError *first, GError *last) {
  if (last->code == ZEL_AUDIO_ERROR_FRAME_CUT_SHORT) {
    g_clear_error(&first);
    reader->error = last;
    return;
  }
  /* A daemon that died closes its connections and its socket in one exit,
   * not at one instant: ask once that has surely happened. */
  if (last->code == ZEL_AUDIO_ERROR_CONNECTION) g_usleep(DEATH_SETTLES);
  if (last->code == ZEL_AUDIO_ERROR_CONNECTION && gst_zel_audio_daemon_answers()) {
    GST_INFO("the media daemon ended the stream");
    reader->closed = TRUE;
  }
  /* The first failure says what happened; later ones only that the
   * connection was gone by then. */
  reader->error = first != NULL ? first : last;
  if (first != NULL && first != last) g_error_free(last);
}

/* Pulls until stopped or the stream ends; called and returns with the lock
 * held. While not playing it pulls one frame a frame's length and keeps
 * only the newest, which keeps the stream alive without holding stale
 * audio. */
static void pull_frames(GstZelAudioReader *reader, ZELAudioStream *stream) {
  GError *first = NULL;
  guint failed = 0;
  gint64 next_pull = 0;
  /* A waiting streaming thread is woken once the lock is released, so that
   * it does not wake only to wait for the lock. */
  gboolean wake = FALSE;

  while (!reader->stopping) {
    ZELAudioFrame *frame;
    GError *error = NULL;
    gint64 pull_started;
    gboolean quick;

    const gboolean full = reader->playing && reader->frames.length >= reader->queued;

    if (full || (!reader->playing && g_get_monotonic_time() < next_pull)) {
      if (wake) reader_wake(reader);
      wake = FALSE;
      if (full)
        reader_wait(reader);
      else
        reader_wait_until(reader, next_pull);
      continue;
    }
    g_mutex_unlock(&reader->lock);
    if (wake) g_cond_broadcast(&reader->cond);
    wake = FALSE;
    pull_started = g_get_monotonic_time();
    frame = zel_audio_stream_get_frame(stream, &error);
    quick = g_get_monotonic_time() - pull_started < reader->quick_us;
    g_mutex_lock(&reader->lock);

    if (frame != NULL) {
      failed = 0;
      g_clear_error(&first);
      if (!reader->playing) {
        /* The newest frame is kept, for a start that plays at once. */
        batch_clear(&reader->frames);
        batch_push(&reader->frames, frame);
        next_pull = g_get_monotonic_time() + reader->frame_us;
        continue;
      }
      batch_push(&reader->frames, frame);
      /* A frame paced in real time is awaited: the streaming thread gets it
       * at once. Frames that come at once, to a streaming thread that looks
       * for them by itself, wake it a batch at a time, which spares the
       * pulls a wake-up call each. */
      wake = reader->waiting > 0 &&
             (!quick || !reader->frames_fast || reader->frames.length >= reader->wake_batch);
      continue;
    }
    if (error->code != ZEL_AUDIO_ERROR_CONNECTION &&
        error->code != ZEL_AUDIO_ERROR_FRAME_CUT_SHORT && ++failed < MAX_FAILED_PULLS) {
      GST_WARNING("missing frame: %s", error->message);
      if (first == NULL)
        first = error;
      else
        g_error_free(error);
      continue;
    }
    end_pulls(reader, first, error);
    return;
  }
  g_clear_error(&first);
}

static gpointer reader_thread(gpointer data) {
  GstZelAudioReader *reader = data;
  GError *error = NULL;
  ZELAudioStream *stream = open_for_codec(&reader->request, &error);

  g_mutex_lock(&reader->lock);
  if (stream != NULL) {
    describe(stream, &reader->info);
    reader->frame_us = (gint64)(gst_zel_audio_nominal_frame_duration(&reader->info) / GST_USECOND);
    reader->quick_us = MAX(reader->frame_us / 2, QUICK_PULL);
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
  gst_zel_audio_reader_unref(reader);
  return NULL;
}

GstZelAudioReader *gst_zel_audio_reader_start(const GstZelAudioRequest *request, guint queued,
                                              GError **error) {
  GstZelAudioReader *reader = g_new0(GstZelAudioReader, 1);

  reader->refcount = 2; /* the caller's and the thread's */
  reader->request = *request;
  reader->queued = MAX(queued, 1);
  reader->wake_batch = MAX(reader->queued / 2, 1);
  g_mutex_init(&reader->lock);
  g_cond_init(&reader->cond);
  /* One more than queued: a pull that began while paused may end playing
   * beside the newest frame kept from the pause. */
  batch_init(&reader->frames, reader->queued + 1);
  batch_init(&reader->taken, reader->queued + 1);
  reader->thread = g_thread_try_new("zelaudiosrc", reader_thread, reader, error);
  if (reader->thread == NULL) {
    reader->refcount = 1;
    gst_zel_audio_reader_unref(reader);
    return NULL;
  }
  return reader;
}

GstZelAudioReaderResult gst_zel_audio_reader_wait_open(GstZelAudioReader *reader, gint64 deadline,
                                                       GstZelAudioStreamInfo *info,
                                                       GError **error) {
  GstZelAudioReaderResult result;
  gboolean in_time = TRUE;

  g_mutex_lock(&reader->lock);
  while (in_time && !reader->flushing && !reader->opened && !reader->ended)
    in_time = reader_wait_until_or_ever(reader, deadline);
  if (reader->flushing) {
    result = GST_ZEL_AUDIO_READER_FLUSHING;
  } else if (reader->opened) {
    *info = reader->info;
    result = GST_ZEL_AUDIO_READER_OK;
  } else if (!reader->ended) {
    result = GST_ZEL_AUDIO_READER_TIMEOUT;
  } else {
    g_propagate_error(error, g_error_copy(reader->error));
    result = GST_ZEL_AUDIO_READER_ERROR;
  }
  g_mutex_unlock(&reader->lock);
  return result;
}

GstZelAudioReaderResult gst_zel_audio_reader_next_frame(GstZelAudioReader *reader, gint64 deadline,
                                                        ZELAudioFrame **frame, GError **error) {
  GstZelAudioReaderResult result = GST_ZEL_AUDIO_READER_OK;
  gboolean in_time = TRUE;

  /* Frames taken with the last batch go first, without the lock; a flush
   * or a pause drops them. */
  if (g_atomic_int_compare_and_exchange(&reader->stale, TRUE, FALSE)) batch_clear(&reader->taken);
  if (!batch_is_empty(&reader->taken) && !g_atomic_int_get(&reader->flushing)) {
    *frame = batch_pop(&reader->taken);
    return GST_ZEL_AUDIO_READER_OK;
  }

  g_mutex_lock(&reader->lock);
  if (!reader->flushing && reader->frames.length == 0 && !reader->ended) {
    const gint64 asleep_since = g_get_monotonic_time();

    /* Frames that come quickly may wait for their batch: look for them
     * now and then. Frames paced in real time wake this thread each. */
    while (in_time && !reader->flushing && reader->frames.length == 0 && !reader->ended) {
      if (reader->frames_fast) {
        const gint64 look = g_get_monotonic_time() + LOOK_AGAIN;

        reader_wait_until(reader, deadline != 0 ? MIN(look, deadline) : look);
        in_time = deadline == 0 || g_get_monotonic_time() < deadline;
      } else {
        in_time = reader_wait_until_or_ever(reader, deadline);
      }
    }
    reader->frames_fast = g_get_monotonic_time() - asleep_since <= LOOK_AGAIN;
  }
  if (reader->flushing) {
    batch_clear(&reader->taken);
    result = GST_ZEL_AUDIO_READER_FLUSHING;
  } else if (reader->frames.length > 0) {
    /* The whole queue at once: the reader meets this thread again only
     * when these are gone. It goes on in the emptied array. */
    const FrameBatch all = reader->frames;

    /* A pause empties `frames`, so what is taken here came after it: a
     * pause flagged while this thread waited for frames makes none of them
     * stale. */
    g_atomic_int_set(&reader->stale, FALSE);
    batch_clear(&reader->taken);
    reader->frames = reader->taken;
    reader->taken = all;
    *frame = batch_pop(&reader->taken);
    reader_wake(reader);
  } else if (!reader->ended) {
    result = GST_ZEL_AUDIO_READER_TIMEOUT;
  } else if (reader->closed) {
    result = GST_ZEL_AUDIO_READER_END;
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
  g_atomic_int_set(&reader->flushing, flushing);
  reader_wake(reader);
  g_mutex_unlock(&reader->lock);
}

void gst_zel_audio_reader_set_playing(GstZelAudioReader *reader, gboolean playing) {
  g_mutex_lock(&reader->lock);
  reader->playing = playing;
  /* What was pulled before a pause is stale once it ends. */
  if (!playing) {
    batch_clear(&reader->frames);
    g_atomic_int_set(&reader->stale, TRUE);
  }
  reader_wake(reader);
  g_mutex_unlock(&reader->lock);
}

gboolean gst_zel_audio_reader_finished(GstZelAudioReader *reader) {
  gboolean finished;

  g_mutex_lock(&reader->lock);
  finished = reader->finished;
  g_mutex_unlock(&reader->lock);
  return finished;
}

GstZelAudioReader *gst_zel_audio_reader_stop(GstZelAudioReader *reader) {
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
    gst_zel_audio_reader_unref(reader);
    return NULL;
  }
  GST_WARNING("the media daemon does not answer; its stream is closed once it does");
  g_thread_unref(reader->thread);
  return reader;
}
