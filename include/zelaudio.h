/* libzelaudio: capability queries, capture streams from the media daemon and
 * PCM playback for applications on the device. The manual page
 * libzelaudio(3) tells the whole of it.
 *
 * Errors: every function that can fail takes a GError location as its last
 * argument (it may be NULL) and sets at most one error in the
 * ZEL_AUDIO_ERROR domain, with one of the codes its comment names (below
 * without their ZEL_AUDIO_ERROR_ prefix). Functions without a GError
 * location report through their result alone.
 *
 * Ownership: arrays and handles returned to the caller belong to the caller.
 *
 * Threads: the library has no thread or global state of its own; each call
 * runs on the caller's thread and returns to it. Socket calls block without
 * a time-out; a play call waits for the device at most as long as its frame
 * lasts plus a second.
 * - Any thread, at any time: zel_audio_error_quark, the capability queries,
 *   zel_audio_frame_new and alligned_malloc.
 * - Every other call takes a handle (a frame, stream or output), and one
 *   handle is used by one thread at a time; different handles may be used on
 *   different threads at once. A pulled frame has no tie to its stream.
 * - The one exception: while zel_audio_output_play_pcm_16 blocks on an
 *   output, another thread may call zel_audio_output_get_delay_pcm_16 and
 *   zel_audio_output_drop_pcm_16 on that output. */
#ifndef ZELAUDIO_H
#define ZELAUDIO_H

#include <glib.h>

#if defined(ZELAUDIO_COMPILATION)
#define ZEL_AUDIO_API __attribute__((visibility("default")))
#else
#define ZEL_AUDIO_API
#endif

/* C code may pass any 32-bit value for an enumeration; in C++ these fixed
 * underlying types make every such value a valid one. */
#if defined(__cplusplus)
#define ZEL_AUDIO_ENUM_TYPE(type) : type
#else
#define ZEL_AUDIO_ENUM_TYPE(type)
#endif

/* No function of the library ever throws. */
#if defined(__cplusplus)
#define ZEL_AUDIO_NOEXCEPT noexcept
#else
#define ZEL_AUDIO_NOEXCEPT
#endif

G_BEGIN_DECLS

/* Error domain of every error the library sets. (The library itself uses
 * a hidden copy of it.) */
#if !defined(ZELAUDIO_COMPILATION)
#define ZEL_AUDIO_ERROR (zel_audio_error_quark())
#endif

typedef enum {
  ZEL_AUDIO_ERROR_GENERIC = 0,
  ZEL_AUDIO_ERROR_CONNECTION = 1,
  ZEL_AUDIO_ERROR_CODEC_NOT_SUPPORTED = 2,
  ZEL_AUDIO_ERROR_SOURCE_NOT_FOUND = 3,
  ZEL_AUDIO_ERROR_CHANNELS_NOT_SUPPORTED = 4,
  ZEL_AUDIO_ERROR_BITRATE_NOT_SUPPORTED = 5,
  ZEL_AUDIO_ERROR_SAMPLERATE_NOT_SUPPORTED = 6,
  ZEL_AUDIO_ERROR_BITRATE_SAMPLERATE_COMBINATION = 7,
  ZEL_AUDIO_ERROR_PLAYBACK = 8,
  ZEL_AUDIO_ERROR_INVALID_PARAMETER = 10,
  ZEL_AUDIO_ERROR_FRAME_CUT_SHORT = 11
} ZELAudioErrorCode;

/* Compared as unsigned: a negative identifier is an unsupported codec. */
typedef enum ZEL_AUDIO_ENUM_TYPE(guint) {
  ZEL_AUDIO_CODEC_RAW = 0,
  ZEL_AUDIO_CODEC_G711 = 1,
  ZEL_AUDIO_CODEC_G726 = 2,
  ZEL_AUDIO_CODEC_AAC = 3,
  ZEL_AUDIO_CODEC_OPUS = 4
} ZELAudioCodec;

/* The value plus one is the number of channels. */
typedef enum ZEL_AUDIO_ENUM_TYPE(gint) {
  ZEL_AUDIO_CHANNEL_MONO = 0,
  ZEL_AUDIO_CHANNEL_STEREO = 1
} ZELAudioChannelCapability;

/* A buffer of audio bytes. The frame owns `data` through `free_func`; with
 * no `free_func` the buffer stays the caller's. */
typedef struct {
  gsize size;               /* bytes of audio in data */
  guint64 timestamp;        /* set by the daemon or the application */
  gpointer data;            /* the buffer, may be NULL */
  GDestroyNotify free_func; /* releases data, may be NULL */
} ZELAudioFrame;

/* A capture stream from the media daemon; opaque. */
typedef struct _ZELAudioStream ZELAudioStream;

/* A PCM playback output; opaque. */
typedef struct _ZELAudioOutput ZELAudioOutput;

/* The quark of "ZELAudioError"; the same value on every call. */
ZEL_AUDIO_API GQuark zel_audio_error_quark(void) ZEL_AUDIO_NOEXCEPT;

/* ---- Capability queries ------------------------------------------------ */

/* Stores a new array of source numbers in *sources (free with g_free) and
 * returns its length; 0 when sources is NULL. */
ZEL_AUDIO_API gint zel_audio_get_sources(gint **sources) ZEL_AUDIO_NOEXCEPT;

/* Stores the channel capability of a source; FALSE when capability is NULL. */
ZEL_AUDIO_API gboolean zel_audio_get_channel_capability(
    gint source, ZELAudioChannelCapability *capability) ZEL_AUDIO_NOEXCEPT;

/* Stores a new array of codec identifiers in *codecs (free with g_free) and
 * returns its length; 0 when codecs is NULL. */
ZEL_AUDIO_API gint zel_audio_get_codecs(ZELAudioCodec **codecs) ZEL_AUDIO_NOEXCEPT;

/* Stores a new array of the codec's sample rates in *samplerates (free with
 * g_free) and returns its length, or -1 with an error: INVALID_PARAMETER
 * when samplerates is NULL, CODEC_NOT_SUPPORTED for a codec that is not one
 * of the five. */
ZEL_AUDIO_API gint zel_audio_get_samplerates(gint **samplerates, ZELAudioCodec codec,
                                             GError **error) ZEL_AUDIO_NOEXCEPT;

/* Stores a new array of the bit rates the codec accepts at samplerate in
 * *bitrates (free with g_free) and returns its length, or -1 with an error:
 * INVALID_PARAMETER when bitrates is NULL, CODEC_NOT_SUPPORTED for a codec
 * that is not one of the five, SAMPLERATE_NOT_SUPPORTED for an AAC or Opus
 * sample rate without bit rates (the other codecs' do not depend on it). */
ZEL_AUDIO_API gint zel_audio_get_bitrates(gint **bitrates, ZELAudioCodec codec, gint samplerate,
                                          GError **error) ZEL_AUDIO_NOEXCEPT;

/* ---- Frames ------------------------------------------------------------ */

/* A new empty frame (size 0, timestamp 0, no data, g_free as release
 * function); free with zel_audio_frame_free. */
ZEL_AUDIO_API ZELAudioFrame *zel_audio_frame_new(void) ZEL_AUDIO_NOEXCEPT;

/* A new frame holding a g_malloc'd copy of frame's data (released with
 * g_free), or NULL when frame is NULL; free with zel_audio_frame_free. */
ZEL_AUDIO_API ZELAudioFrame *zel_audio_frame_copy(ZELAudioFrame *frame) ZEL_AUDIO_NOEXCEPT;

/* Releases the frame's old buffer, then stores data, size and release; the
 * frame owns data when release is given. FALSE with INVALID_PARAMETER when
 * frame or data is NULL, the frame unchanged. */
ZEL_AUDIO_API gboolean zel_audio_frame_set_data(ZELAudioFrame *frame, gpointer data, gsize size,
                                                GDestroyNotify release,
                                                GError **error) ZEL_AUDIO_NOEXCEPT;

/* Stores the timestamp; FALSE with INVALID_PARAMETER when frame is NULL. */
ZEL_AUDIO_API gboolean zel_audio_frame_set_timestamp(ZELAudioFrame *frame, guint64 timestamp,
                                                     GError **error) ZEL_AUDIO_NOEXCEPT;

/* The frame's buffer, still owned by the frame; NULL when frame is NULL. */
ZEL_AUDIO_API gpointer zel_audio_frame_get_data(ZELAudioFrame *frame) ZEL_AUDIO_NOEXCEPT;

/* The frame's size in bytes; 0 when frame is NULL. */
ZEL_AUDIO_API gsize zel_audio_frame_get_size(ZELAudioFrame *frame) ZEL_AUDIO_NOEXCEPT;

/* The frame's timestamp; 0 when frame is NULL. */
ZEL_AUDIO_API guint64 zel_audio_frame_get_timestamp(ZELAudioFrame *frame) ZEL_AUDIO_NOEXCEPT;

/* Releases the buffer through the frame's release function, then the frame.
 * NULL is ignored. */
ZEL_AUDIO_API void zel_audio_frame_free(ZELAudioFrame *frame) ZEL_AUDIO_NOEXCEPT;

/* A 16-byte aligned block of size rounded up to a multiple of 16, or NULL;
 * release with free(). */
ZEL_AUDIO_API gpointer alligned_malloc(gsize size) ZEL_AUDIO_NOEXCEPT;

/* ---- Capture streams --------------------------------------------------- */

/* The stream's bit rate in bit/s; 0 when stream is NULL. */
ZEL_AUDIO_API gint zel_audio_stream_get_bitrate(ZELAudioStream *stream) ZEL_AUDIO_NOEXCEPT;

/* The stream's sample rate in Hz; 0 when stream is NULL. */
ZEL_AUDIO_API gint zel_audio_stream_get_samplerate(ZELAudioStream *stream) ZEL_AUDIO_NOEXCEPT;

/* Bits per sample as reported for the codec; 0 when stream is NULL. */
ZEL_AUDIO_API gint zel_audio_stream_get_bit_depth(ZELAudioStream *stream) ZEL_AUDIO_NOEXCEPT;

/* The period time in milliseconds (64); 0 when stream is NULL. */
ZEL_AUDIO_API gint zel_audio_stream_get_period_time(ZELAudioStream *stream) ZEL_AUDIO_NOEXCEPT;

/* Stores the stream's codec; FALSE when stream or codec is NULL. */
ZEL_AUDIO_API gboolean zel_audio_stream_get_codec(ZELAudioStream *stream,
                                                  ZELAudioCodec *codec) ZEL_AUDIO_NOEXCEPT;

/* Stores the stream's channel capability; FALSE when stream or capability
 * is NULL. */
ZEL_AUDIO_API gboolean zel_audio_stream_get_channel_capability(
    ZELAudioStream *stream, ZELAudioChannelCapability *capability) ZEL_AUDIO_NOEXCEPT;

/* Each open call returns a new stream connected to the media daemon (close
 * with zel_audio_stream_close), or NULL. Rates of 0 or below and source -1
 * select the defaults. When the daemon does not accept the stream, the
 * error names the first of the request's faults, in this order:
 * BITRATE_NOT_SUPPORTED (G.711, G.726), BITRATE_SAMPLERATE_COMBINATION (AAC,
 * Opus; also for a sample rate without bit rates), SAMPLERATE_NOT_SUPPORTED,
 * SOURCE_NOT_FOUND, CHANNELS_NOT_SUPPORTED; GENERIC when the request is
 * valid and the daemon could not be reached or refused it for reasons of
 * its own. An error location that already holds an error is left as it
 * is. */
ZEL_AUDIO_API ZELAudioStream *zel_audio_open_pcm_16_stream(
    gint source, gint samplerate, ZELAudioChannelCapability channel_capability,
    GError **error) ZEL_AUDIO_NOEXCEPT;
ZEL_AUDIO_API ZELAudioStream *zel_audio_open_g711_stream(gint source,
                                                         GError **error) ZEL_AUDIO_NOEXCEPT;
ZEL_AUDIO_API ZELAudioStream *zel_audio_open_g726_stream(gint bitrate, gint source,
                                                         GError **error) ZEL_AUDIO_NOEXCEPT;
ZEL_AUDIO_API ZELAudioStream *zel_audio_open_aac_stream(
    gint bitrate, gint samplerate, gint source, ZELAudioChannelCapability channel_capability,
    GError **error) ZEL_AUDIO_NOEXCEPT;
ZEL_AUDIO_API ZELAudioStream *zel_audio_open_opus_stream(
    gint bitrate, gint samplerate, gint source, ZELAudioChannelCapability channel_capability,
    GError **error) ZEL_AUDIO_NOEXCEPT;

/* Pulls the next frame; the caller owns it (zel_audio_frame_free) and it
 * outlives the stream. NULL with an error on failure, the stream still
 * open: INVALID_PARAMETER when stream is NULL, CONNECTION when the PULL
 * could not be sent, FRAME_CUT_SHORT when a frame's header came and the
 * connection ended or failed before all of its payload ("Audio frame cut
 * short: R of N bytes arrived": audio was lost), GENERIC when no frame came
 * back (the daemon closed between frames, or sent a frame of 0 bytes). */
ZEL_AUDIO_API ZELAudioFrame *zel_audio_stream_get_frame(ZELAudioStream *stream,
                                                        GError **error) ZEL_AUDIO_NOEXCEPT;

/* Tells the daemon to close, closes the socket and releases the stream in
 * every case; FALSE with INVALID_PARAMETER when stream is NULL, CONNECTION
 * when CLOSE could not be sent. */
ZEL_AUDIO_API gboolean zel_audio_stream_close(ZELAudioStream *stream,
                                              GError **error) ZEL_AUDIO_NOEXCEPT;

/* ---- Transport building blocks ----------------------------------------- */

/* Sends all len bytes with flags, going on after short sends and EINTR;
 * returns the bytes sent (less than len only when send returned 0) or the
 * negative errno of the first failure. A len above G_MAXINT, whose count
 * the result cannot hold, sends nothing and returns -EOVERFLOW. */
ZEL_AUDIO_API gint safe_send(gint fd, guint8 *buf, gsize len, gint flags) ZEL_AUDIO_NOEXCEPT;

/* Receives len bytes with flags, going on after short receives and EINTR;
 * returns the bytes received (less than len when the peer closed) or the
 * negative errno of the first failure. A len above G_MAXINT receives
 * nothing and returns -EOVERFLOW. */
ZEL_AUDIO_API gint safe_recv(gint fd, guint8 *buf, gsize len, gint flags) ZEL_AUDIO_NOEXCEPT;

/* Connects the stream to the media daemon and opens service with the
 * parameter string; TRUE when the daemon acknowledged with "OK". */
ZEL_AUDIO_API gboolean zel_audio_connect(ZELAudioStream *stream, gchar *service,
                                         gchar *parameters) ZEL_AUDIO_NOEXCEPT;

/* Receives one frame after a PULL; the caller owns it, or NULL on failure. */
ZEL_AUDIO_API ZELAudioFrame *read_audio_frame(ZELAudioStream *stream) ZEL_AUDIO_NOEXCEPT;

/* ---- PCM playback ------------------------------------------------------ */

/* Opens "default" (device < 0) or "plug:audiosink<device>" for S16LE
 * playback; close with zel_audio_output_close_pcm_16. NULL with an error:
 * SAMPLERATE_NOT_SUPPORTED for a rate other than 8000, 16000, 32000 or
 * 48000 (before any device is opened), PLAYBACK when ALSA cannot open or
 * set up the device. */
ZEL_AUDIO_API ZELAudioOutput *zel_audio_open_output_pcm_16(
    gint device, gint samplerate, ZELAudioChannelCapability channel_capability,
    GError **error) ZEL_AUDIO_NOEXCEPT;

/* As zel_audio_open_output_pcm_16 without testing the sample rate: the
 * error is PLAYBACK. */
ZEL_AUDIO_API ZELAudioOutput *zel_audio_open_output_pcm_16_internal(
    gint device, gint samplerate, ZELAudioChannelCapability channel_capability,
    GError **error) ZEL_AUDIO_NOEXCEPT;

/* Plays the whole frame, blocking while the device takes audio (the caller
 * is paced by the device); the frame stays the caller's. FALSE with an
 * error: INVALID_PARAMETER when output or frame is NULL, PLAYBACK when the
 * device fails or (with the text of ETIMEDOUT) takes nothing for longer
 * than the frame lasts plus a second. A suspended device is waited for in
 * that time and resumed (prepared afresh, what it held lost, when it cannot
 * resume). A zel_audio_output_drop_pcm_16 from another thread makes a
 * blocked call return TRUE at once, the rest of the frame dropped with the
 * rest of what is queued. */
ZEL_AUDIO_API gboolean zel_audio_output_play_pcm_16(ZELAudioOutput *output, ZELAudioFrame *frame,
                                                    GError **error) ZEL_AUDIO_NOEXCEPT;

/* As zel_audio_output_play_pcm_16 without testing the pointers, which must
 * be valid: the error is PLAYBACK. */
ZEL_AUDIO_API gboolean zel_audio_output_play_pcm_16_internal(ZELAudioOutput *output,
                                                             ZELAudioFrame *frame,
                                                             GError **error) ZEL_AUDIO_NOEXCEPT;

/* Drains and closes the output and releases it in every case; FALSE with
 * INVALID_PARAMETER when output is NULL, PLAYBACK when the close failed. */
ZEL_AUDIO_API gboolean zel_audio_output_close_pcm_16(ZELAudioOutput *output,
                                                     GError **error) ZEL_AUDIO_NOEXCEPT;

/* As zel_audio_output_close_pcm_16 without testing the pointer, which must
 * be valid: the error is PLAYBACK. */
ZEL_AUDIO_API gboolean zel_audio_output_close_pcm_16_internal(ZELAudioOutput *output,
                                                              GError **error) ZEL_AUDIO_NOEXCEPT;

/* Version node ZELAUDIO_1.1: the calls below came after the first release. */

/* Sets *frames to the PCM frames written and not yet heard (0 after an
 * underrun). It may come from another thread while a play call on the same
 * output is blocked, and answers without waiting for it. FALSE with an error
 * (INVALID_PARAMETER when output or frames is NULL, PLAYBACK when ALSA
 * cannot tell); *frames is then left as it was. */
ZEL_AUDIO_API gboolean zel_audio_output_get_delay_pcm_16(ZELAudioOutput *output, glong *frames,
                                                         GError **error) ZEL_AUDIO_NOEXCEPT;

/* Stops playing at once and discards what is queued; the output stays open
 * and the next play call starts afresh. It may come from another thread
 * while a play call on the same output is blocked (besides the delay query,
 * the one call that may), and makes that call return TRUE at once. FALSE
 * with an error (INVALID_PARAMETER when output is NULL, PLAYBACK when ALSA
 * failed). */
ZEL_AUDIO_API gboolean zel_audio_output_drop_pcm_16(ZELAudioOutput *output,
                                                    GError **error) ZEL_AUDIO_NOEXCEPT;

G_END_DECLS

#endif /* ZELAUDIO_H */
