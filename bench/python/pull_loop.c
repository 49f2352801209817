/* The library's own pull loop, the baseline of pull_bench.py, which loads
 * this as a shared library: a G.711 stream opened, its frames pulled and
 * freed in batches, closed. */
#include <stdio.h>
#include <time.h>

#include <zelaudio.h>

/* A stream of 160-byte G.711 frames from a daemon run with --period-ms=20,
 * or NULL with the library's message on standard error. */
ZELAudioStream *pull_loop_open(void) {
  GError *error = NULL;
  ZELAudioStream *stream = zel_audio_open_g711_stream(1, &error);
  if (stream == NULL) {
    fprintf(stderr, "pull loop: %s\n", error->message);
    g_error_free(error);
  }
  return stream;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Seconds the pulls of `frames` frames took, or -1 when one failed. */
double pull_loop_run(ZELAudioStream *stream, long frames) {
  const double start = now();
  for (long i = 0; i < frames; ++i) {
    ZELAudioFrame *frame = zel_audio_stream_get_frame(stream, NULL);
    if (frame == NULL || frame->size != 160) return -1;
    zel_audio_frame_free(frame);
  }
  return now() - start;
}

void pull_loop_close(ZELAudioStream *stream) {
  zel_audio_stream_close(stream, NULL);
}
