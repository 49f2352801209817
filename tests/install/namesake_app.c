/* An application that defines functions of its own under names the library
 * exports (namesakes.c), run against the stand-in daemon: it opens a raw and
 * an Opus stream, pulls and copies frames, plays one through ALSA's file
 * plugin and closes everything. Every call must succeed and none of the
 * namesakes may be called: the library's calls to itself stay inside it.
 *   namesake_app   (run under zelaudio-mediad-run) */
#include <glib.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <string.h>
#include <zelaudio.h>

#include "namesakes.h"

static int failures = 0;

static void check(int ok, const char *what, GError **error) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s%s%s\n", what, error != NULL && *error != NULL ? ": " : "",
            error != NULL && *error != NULL ? (*error)->message : "");
    failures++;
  }
  if (error != NULL) g_clear_error(error);
}

/* Pulls three frames, copies the last; returns that copy (or NULL). */
static ZELAudioFrame *pull_frames(ZELAudioStream *stream, const char *what) {
  GError *error = NULL;
  ZELAudioFrame *copy = NULL;
  int i;
  for (i = 0; i < 3; i++) {
    ZELAudioFrame *frame = zel_audio_stream_get_frame(stream, &error);
    check(frame != NULL && frame->size > 0, what, &error);
    if (frame == NULL) return copy;
    zel_audio_frame_free(copy);
    copy = zel_audio_frame_copy(frame);
    check(copy != NULL && copy->size == frame->size &&
              memcmp(copy->data, frame->data, frame->size) == 0,
          "frame copy", NULL);
    zel_audio_frame_free(frame);
  }
  return copy;
}

static ZELAudioFrame *capture_raw(void) {
  GError *error = NULL;
  ZELAudioFrame *frame = NULL;
  ZELAudioStream *stream = zel_audio_open_pcm_16_stream(1, 16000, ZEL_AUDIO_CHANNEL_MONO, &error);
  check(stream != NULL, "open raw stream", &error);
  if (stream == NULL) return NULL;
  frame = pull_frames(stream, "pull raw frame");
  check(zel_audio_stream_close(stream, &error), "close raw stream", &error);
  return frame;
}

static void capture_opus(void) {
  GError *error = NULL;
  ZELAudioStream *stream = zel_audio_open_opus_stream(0, 0, -1, ZEL_AUDIO_CHANNEL_MONO, &error);
  check(stream != NULL, "open Opus stream", &error);
  if (stream == NULL) return;
  zel_audio_frame_free(pull_frames(stream, "pull Opus frame"));
  check(zel_audio_stream_close(stream, &error), "close Opus stream", &error);
}

/* The library's errors carry its own domain. */
static void refuse_codec(void) {
  GError *error = NULL;
  gint *rates = NULL;
  check(zel_audio_get_samplerates(&rates, (ZELAudioCodec)5, &error) == -1 && error != NULL &&
            strcmp(g_quark_to_string(error->domain), "ZELAudioError") == 0 &&
            error->code == ZEL_AUDIO_ERROR_CODEC_NOT_SUPPORTED,
        "unknown codec refused in the library's domain", NULL);
  g_clear_error(&error);
}

/* Plays the frame to sink 0, ALSA's file plugin over the null device, and
 * reads back what reached the file. */
static void play(const ZELAudioFrame *frame, const char *dir) {
  GError *error = NULL;
  gchar *played = g_build_filename(dir, "played.raw", NULL);
  gchar *conf = g_build_filename(dir, "asound.conf", NULL);
  gchar *text =
      g_strdup_printf("pcm.audiosink0 { type file slave.pcm \"null\" file \"%s\" }\n", played);
  gchar *path = g_strdup_printf("/usr/share/alsa/alsa.conf:%s", conf);
  gchar *contents = NULL;
  gsize length = 0;
  ZELAudioOutput *output;
  check(g_file_set_contents(conf, text, -1, &error), "write the ALSA configuration", &error);
  g_setenv("ALSA_CONFIG_PATH", path, TRUE);

  output = zel_audio_open_output_pcm_16(0, 16000, ZEL_AUDIO_CHANNEL_MONO, &error);
  check(output != NULL, "open output", &error);
  if (output != NULL) {
    check(zel_audio_output_play_pcm_16(output, (ZELAudioFrame *)frame, &error), "play", &error);
    check(zel_audio_output_close_pcm_16(output, &error), "close output", &error);
  }
  check(g_file_get_contents(played, &contents, &length, &error) && length == frame->size &&
            memcmp(contents, frame->data, length) == 0,
        "the played file holds the frame", &error);
  g_free(contents);
  g_unlink(played);
  g_unlink(conf);
  g_free(path);
  g_free(text);
  g_free(conf);
  g_free(played);
}

int main(void) {
  GError *error = NULL;
  gchar *dir = g_dir_make_tmp("namesakes-XXXXXX", &error);
  ZELAudioFrame *frame;
  check(dir != NULL, "temporary folder", &error);
  if (dir == NULL) return 1;

  frame = capture_raw();
  capture_opus();
  refuse_codec();
  if (frame != NULL) play(frame, dir);
  zel_audio_frame_free(frame);
  g_rmdir(dir);
  g_free(dir);

  if (namesake_calls() != 0) {
    fprintf(stderr, "FAILED: the library called the application's %s (%d calls in all)\n",
            namesake_last_called(), namesake_calls());
    failures++;
  }
  if (failures == 0) puts("namesakes: ok");
  return failures == 0 ? 0 : 1;
}
