/* A capture stream pulled on a thread of its own. A pull blocks without a
 * time-out, so the streaming thread waits on this reader instead, and a
 * reader whose open or pull is stuck is left to finish in the background. */
#ifndef __GST_ZEL_AUDIO_READER_H__
#define __GST_ZEL_AUDIO_READER_H__

#include <gst/gst.h>
#include <zelaudio.h>

#include "gstzelaudioformat.h"

G_BEGIN_DECLS

typedef struct {
  ZELAudioCodec codec;
  gint bitrate;
  gint samplerate;
  gint source;
  ZELAudioChannelCapability channels;
} GstZelAudioRequest;

typedef enum {
  GST_ZEL_AUDIO_READER_OK,
  GST_ZEL_AUDIO_READER_FLUSHING,
  GST_ZEL_AUDIO_READER_TIMEOUT, /* nothing came before the deadline */
  GST_ZEL_AUDIO_READER_END,     /* the daemon closed the stream after whole frames */
  GST_ZEL_AUDIO_READER_ERROR
} GstZelAudioReaderResult;

typedef struct _GstZelAudioReader GstZelAudioReader;

/* Starts a thread that opens the stream and keeps up to `queued` frames
 * pulled ahead; NULL with an error when no thread could be started. The
 * reader starts out dropping what it pulls, as when paused. */
GstZelAudioReader *gst_zel_audio_reader_start(const GstZelAudioRequest *request, guint queued,
                                              GError **error);

/* Waits until the stream is open, at most until `deadline` (monotonic time
 * in microseconds, 0 for no limit), and stores what it reports; the open's
 * error when it failed. */
GstZelAudioReaderResult gst_zel_audio_reader_wait_open(GstZelAudioReader *reader, gint64 deadline,
                                                       GstZelAudioStreamInfo *info, GError **error);

/* Waits for the next frame, at most until `deadline` (as above), which the
 * caller then owns; GST_ZEL_AUDIO_READER_END when the daemon ended the
 * stream, the error that ended it when it failed. */
GstZelAudioReaderResult gst_zel_audio_reader_next_frame(GstZelAudioReader *reader, gint64 deadline,
                                                        ZELAudioFrame **frame, GError **error);

/* While flushing, every wait returns GST_ZEL_AUDIO_READER_FLUSHING at once. */
void gst_zel_audio_reader_set_flushing(GstZelAudioReader *reader, gboolean flushing);

/* While not playing, the reader goes on pulling, one frame a frame's
 * length, so that the daemon keeps the stream, and drops what it pulls:
 * the device goes on capturing while nobody takes the audio. The newest
 * frame is kept for when it plays again. */
void gst_zel_audio_reader_set_playing(GstZelAudioReader *reader, gboolean playing);

/* Whether the reader's thread has closed its stream and ended. */
gboolean gst_zel_audio_reader_finished(GstZelAudioReader *reader);

/* Stops the reader and gives up the caller's hold on it. Waits a moment for
 * the thread to close the stream; a thread stuck in an open or a pull
 * closes it and releases everything itself once that call returns. The
 * result is a new hold on a reader left behind that way, NULL when the
 * thread ended. */
GstZelAudioReader *gst_zel_audio_reader_stop(GstZelAudioReader *reader);

/* Gives up a hold on a reader that was stopped. */
void gst_zel_audio_reader_unref(GstZelAudioReader *reader);

/* Whether any program accepts connections at the media daemon's socket. */
gboolean gst_zel_audio_daemon_answers(void);

/* 0 when a socket is at the daemon's path, otherwise why not (an errno).
 * Unlike a connection, this leaves a daemon that serves one connection
 * alone. */
gint gst_zel_audio_daemon_missing(void);

/* Where the media daemon listens. */
extern const gchar gst_zel_audio_daemon_socket[];

G_END_DECLS

#endif /* __GST_ZEL_AUDIO_READER_H__ */
