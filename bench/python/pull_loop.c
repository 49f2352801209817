/* The library's own pull loop, the baseline of python_pull_bench.py: opens a
 * G.711 stream, pulls and frees N frames, closes it, and prints the seconds
 * the pulls took. Usage: python_pull_loop N */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <zelaudio.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  const long frames = argc == 2 ? strtol(argv[1], NULL, 10) : 0;
  if (frames <= 0) {
    fprintf(stderr, "usage: python_pull_loop FRAMES\n");
    return 2;
  }
  GError *error = NULL;
  ZELAudioStream *stream = zel_audio_open_g711_stream(1, &error);
  if (stream == NULL) {
    fprintf(stderr, "python_pull_loop: %s\n", error->message);
    return 1;
  }
  const double start = now();
  for (long i = 0; i < frames; ++i) {
    ZELAudioFrame *frame = zel_audio_stream_get_frame(stream, &error);
    if (frame == NULL) {
      fprintf(stderr, "python_pull_loop: %s\n", error->message);
      return 1;
    }
    zel_audio_frame_free(frame);
  }
  const double seconds = now() - start;
  zel_audio_stream_close(stream, NULL);
  printf("%.6f\n", seconds);
  return 0;
}
