/* Prints what the device offers: sources, channels, codecs and their rates. */
#include <stdio.h>
#include <zelaudio.h>

/* Indexed by the numeric ZELAudioCodec value, so the order here must follow the enum. */
static const char *const codec_names[] = {"raw", "g711", "g726", "aac", "opus"};

static void print_bitrates(ZELAudioCodec codec, gint samplerate) {
  gint *bitrates = NULL;
  GError *error = NULL;
  gint count = zel_audio_get_bitrates(&bitrates, codec, samplerate, &error);
  /* A negative count marks failure: the message takes the place of this rate's list, and
     print_codec still goes on to the next rate. */
  if (count < 0) {
    printf("      %6d Hz: %s\n", samplerate, error->message);
    g_error_free(error);
    return;
  }
  printf("      %6d Hz:", samplerate);
  for (gint i = 0; i < count; i++) printf(" %d", bitrates[i]);
  printf(" bit/s\n");
  g_free(bitrates);
}

static void print_codec(ZELAudioCodec codec) {
  gint *samplerates = NULL;
  GError *error = NULL;
  gint count = zel_audio_get_samplerates(&samplerates, codec, &error);
  /* The cast turns a negative codec into a huge number, so one comparison covers both ends: 4
     prints "opus", 5 or -1 prints "?". */
  printf("  %s\n", (guint)codec < G_N_ELEMENTS(codec_names) ? codec_names[codec] : "?");
  if (count < 0) {
    printf("    %s\n", error->message);
    g_error_free(error);
    return;
  }
  printf("    sample rates:");
  for (gint i = 0; i < count; i++) printf(" %d", samplerates[i]);
  printf(" Hz\n    bit rates:\n");
  for (gint i = 0; i < count; i++) print_bitrates(codec, samplerates[i]);
  g_free(samplerates);
}

int main(void) {
  gint *sources = NULL;
  ZELAudioCodec *codecs = NULL;
  gint n_sources = zel_audio_get_sources(&sources);
  gint n_codecs = zel_audio_get_codecs(&codecs);

  printf("sources:\n");
  for (gint i = 0; i < n_sources; i++) {
    ZELAudioChannelCapability capability;
    /* capability starts uninitialised and is read only after success; a source whose query fails
       gets no line. */
    if (zel_audio_get_channel_capability(sources[i], &capability))
      printf("  %d: %d channel(s)\n", sources[i], (int)capability + 1);
  }
  printf("codecs:\n");
  for (gint i = 0; i < n_codecs; i++) print_codec(codecs[i]);

  /* g_free does nothing on NULL, the value both pointers hold until a call fills them in. */
  g_free(sources);
  g_free(codecs);
  return 0;
}
