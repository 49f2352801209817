/* An application's own functions that happen to share names with exports of
 * libzelaudio.so.1. This file does not include zelaudio.h: to the application
 * these are unrelated functions of its own. Each fails and records that it
 * was called; the library must never call any of them. */
#include <errno.h>
#include <stddef.h>

#include "namesakes.h"

static int calls = 0;
static const char *last = "";

static void called(const char *name) {
  calls++;
  last = name;
}

int namesake_calls(void) {
  return calls;
}
const char *namesake_last_called(void) {
  return last;
}

int safe_send(int fd, unsigned char *buf, size_t len, int flags) {
  (void)fd, (void)buf, (void)len, (void)flags;
  called("safe_send");
  return -EIO;
}

int safe_recv(int fd, unsigned char *buf, size_t len, int flags) {
  (void)fd, (void)buf, (void)len, (void)flags;
  called("safe_recv");
  return -EIO;
}

void *read_audio_frame(void *stream) {
  (void)stream;
  called("read_audio_frame");
  return NULL;
}

/* A block the library would later release with free(): not from malloc. */
void *alligned_malloc(size_t size) {
  static char block[64];
  (void)size;
  called("alligned_malloc");
  return block;
}

int zel_audio_connect(void *stream, char *service, char *parameters) {
  (void)stream, (void)service, (void)parameters;
  called("zel_audio_connect");
  return 0;
}

void *zel_audio_frame_new(void) {
  called("zel_audio_frame_new");
  return NULL;
}

unsigned int zel_audio_error_quark(void) {
  called("zel_audio_error_quark");
  return 0;
}

void *zel_audio_open_output_pcm_16_internal(int device, int samplerate, int channels, void *error) {
  (void)device, (void)samplerate, (void)channels, (void)error;
  called("zel_audio_open_output_pcm_16_internal");
  return NULL;
}

int zel_audio_output_play_pcm_16_internal(void *output, void *frame, void *error) {
  (void)output, (void)frame, (void)error;
  called("zel_audio_output_play_pcm_16_internal");
  return 0;
}

int zel_audio_output_close_pcm_16_internal(void *output, void *error) {
  (void)output, (void)error;
  called("zel_audio_output_close_pcm_16_internal");
  return 0;
}
