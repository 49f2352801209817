/*
 * Keeps the newest bytes in a fixed ring: append writes at `end`, wrapping over the oldest, and
 * take_last copies back from `end`, then empties the ring.
 */
#include "gstzelaudiohistory.h"

#include <string.h>

struct _GstZelAudioHistory {
  guint8 *data;
  gsize capacity;
  gsize end;  /* where the next byte goes */
  gsize kept; /* bytes kept, ending at `end`, at most `capacity` */
};

GstZelAudioHistory *gst_zel_audio_history_new(gsize capacity) {
  GstZelAudioHistory *history = g_new0(GstZelAudioHistory, 1);

  /* At least one byte, since the positions are taken modulo the capacity. */
  history->data = g_malloc(MAX(capacity, 1));
  history->capacity = MAX(capacity, 1);
  return history;
}

void gst_zel_audio_history_free(GstZelAudioHistory *history) {
  if (history == NULL) return;
  g_free(history->data);
  g_free(history);
}

void gst_zel_audio_history_append(GstZelAudioHistory *history, const guint8 *data, gsize size) {
  gsize first;

  /* Input that fills the ring replaces it all: only its tail is copied, and `end` at 0 is then
     also the oldest byte. */
  if (size >= history->capacity) {
    memcpy(history->data, data + (size - history->capacity), history->capacity);
    history->end = 0;
    history->kept = history->capacity;
    return;
  }
  /* With capacity 8, `end` 6 and size 5, two bytes go at 6, three at 0, and `end` becomes 3. */
  first = MIN(size, history->capacity - history->end);
  memcpy(history->data + history->end, data, first);
  memcpy(history->data, data + first, size - first);
  history->end = (history->end + size) % history->capacity;
  history->kept = MIN(history->kept + size, history->capacity);
}

gsize gst_zel_audio_history_take_last(GstZelAudioHistory *history, gsize size, GByteArray *into) {
  const gsize taken = MIN(size, history->kept);
  /* The capacity is added first because gsize is unsigned and `taken` may exceed `end`: capacity
     8, `end` 3, taken 5 gives start 6. */
  const gsize start = (history->end + history->capacity - taken) % history->capacity;
  const gsize first = MIN(taken, history->capacity - start);

  /* The part that wraps round goes in first, the part before it in front. */
  g_byte_array_prepend(into, history->data, (guint)(taken - first));
  g_byte_array_prepend(into, history->data + start, (guint)first);
  gst_zel_audio_history_clear(history);
  return taken;
}

/* The bytes stay in the array, but with `kept` at 0 none can be taken. */
void gst_zel_audio_history_clear(GstZelAudioHistory *history) {
  history->end = 0;
  history->kept = 0;
}
