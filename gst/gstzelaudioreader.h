/* A capture stream pulled on a thread of its own. A pull blocks without a
 * time-out, so the streaming thread waits on this reader instead, and a
 * reader whose pull is stuck is left to finish in the background. */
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
  GST_ZEL_AUDIO_READER_ERROR
} GstZelAudioReaderResult;

typedef struct _GstZelAudioReader GstZelAudioReader;

/* Starts a thread that opens the stream and keeps up to `queued` frames
 * pulled ahead; NULL with an error when no thread could be started. */
GstZelAudioReader *gst_zel_audio_reader_start(const GstZelAudioRequest *request, guint queued,
                                              GError **error);

/* Waits until the stream is open and stores what it reports; the open's
 * error when it failed. */
GstZelAudioReaderResult gst_zel_audio_reader_wait_open(GstZelAudioReader *reader,
                                                       GstZelAudioStreamInfo *info, GError **error);

/* Waits for the next frame, which the caller then owns; the error that
 * ended the stream when there will be none. */
GstZelAudioReaderResult gst_zel_audio_reader_next_frame(GstZelAudioReader *reader,
                                                        ZELAudioFrame **frame, GError **error);

/* While flushing, every wait returns GST_ZEL_AUDIO_READER_FLUSHING at once. */
void gst_zel_audio_reader_set_flushing(GstZelAudioReader *reader, gboolean flushing);

/* Stops the reader and gives up the caller's hold on it. Waits a moment for
 * the thread to close the stream; a thread stuck in a pull closes it and
 * releases everything itself once the pull returns. */
void gst_zel_audio_reader_stop(GstZelAudioReader *reader);

G_END_DECLS

#endif /* __GST_ZEL_AUDIO_READER_H__ */
