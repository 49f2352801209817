/* A small application built against the installed library: it must find the
 * header, link, load the library and get its answers. */
#include <stdio.h>
#include <string.h>
#include <zelaudio.h>

/* Failed checks only add to this count, so the later checks still run; main turns a non-zero count
   into exit status 1. */
static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    failures++;
  }
}

int main(void) {
  ZELAudioCodec *codecs = NULL;
  gint *rates = NULL;
  GError *error = NULL;
  ZELAudioFrame *frame = NULL;
  ZELAudioFrame *copy = NULL;
  gint count;

  count = zel_audio_get_codecs(&codecs);
  /* The count is tested first, so codecs[4] is read only when five entries were reported. */
  check(count == 5 && codecs[4] == ZEL_AUDIO_CODEC_OPUS, "codec list");
  g_free(codecs);

  count = zel_audio_get_bitrates(&rates, ZEL_AUDIO_CODEC_AAC, 48000, &error);
  check(count == 4 && rates[0] == 32000 && rates[3] == 128000, "AAC bit rates at 48000 Hz");
  g_free(rates);
  /* The next call is given the same error variable, which GLib expects to be NULL by then. */
  g_clear_error(&error);

  /* g_free leaves the old pointer in place; without this reset the rates == NULL test below could
     not pass on an untouched variable. */
  rates = NULL;
  count = zel_audio_get_samplerates(&rates, (ZELAudioCodec)5, &error);
  check(count == -1 && rates == NULL &&
            g_error_matches(error, ZEL_AUDIO_ERROR, ZEL_AUDIO_ERROR_CODEC_NOT_SUPPORTED),
        "unknown codec refused");
  g_clear_error(&error);
  check(strcmp(g_quark_to_string(ZEL_AUDIO_ERROR), "ZELAudioError") == 0, "error domain");

  frame = zel_audio_frame_new();
  /* Size 4 is the three letters plus the terminating NUL, which the strcmp on the copy relies on. */
  check(zel_audio_frame_set_data(frame, g_strdup("pcm"), 4, g_free, &error), "frame data");
  copy = zel_audio_frame_copy(frame);
  check(copy != NULL && zel_audio_frame_get_size(copy) == 4 &&
            strcmp((const char *)zel_audio_frame_get_data(copy), "pcm") == 0,
        "frame copy");
  zel_audio_frame_free(copy);
  zel_audio_frame_free(frame);

  if (failures == 0) puts("application ok");
  return failures == 0 ? 0 : 1;
}
