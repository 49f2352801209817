// The frame record: a buffer the frame owns through its release function.
#include <zelaudio.h>

#include <cstring>

#include "core/error.h"
#include "frame/frame.h"

namespace zelaudio {

ZELAudioFrame *new_frame() {
  auto *frame = g_new(ZELAudioFrame, 1);
  *frame = ZELAudioFrame{0, 0, nullptr, g_free};
  return frame;
}

namespace {

void release_buffer(ZELAudioFrame *frame) {
  if (frame->free_func != nullptr) frame->free_func(frame->data);
}

// The copy's buffer is always the library's own g_malloc block, so it is
// released with g_free whatever the source's release function is.
ZELAudioFrame *copy_frame(const ZELAudioFrame &frame) {
  auto *copy = new_frame();
  copy->size = frame.size;
  copy->timestamp = frame.timestamp;
  copy->data = frame.size > 0 ? g_memdup2(frame.data, frame.size) : nullptr;
  return copy;
}

void set_frame_data(ZELAudioFrame &frame, gpointer data, gsize size, GDestroyNotify release) {
  // Storing the buffer the frame already holds must not release it.
  if (data != frame.data) release_buffer(&frame);
  frame.data = data;
  frame.size = size;
  frame.free_func = release;
}

void free_frame(ZELAudioFrame *frame) {
  release_buffer(frame);
  g_free(frame);
}

}  // namespace
}  // namespace zelaudio

extern "C" {

ZELAudioFrame *zel_audio_frame_new(void) noexcept {
  return zelaudio::new_frame();
}

ZELAudioFrame *zel_audio_frame_copy(ZELAudioFrame *frame) noexcept {
  return frame != nullptr ? zelaudio::copy_frame(*frame) : nullptr;
}

gboolean zel_audio_frame_set_data(ZELAudioFrame *frame, gpointer data, gsize size,
                                  GDestroyNotify release, GError **error) noexcept {
  if (frame == nullptr || data == nullptr) {
    zelaudio::set_null_parameter(error);
    return FALSE;
  }
  zelaudio::set_frame_data(*frame, data, size, release);
  return TRUE;
}

gboolean zel_audio_frame_set_timestamp(ZELAudioFrame *frame, guint64 timestamp,
                                       GError **error) noexcept {
  if (frame == nullptr) {
    zelaudio::set_null_parameter(error);
    return FALSE;
  }
  frame->timestamp = timestamp;
  return TRUE;
}

gpointer zel_audio_frame_get_data(ZELAudioFrame *frame) noexcept {
  return frame != nullptr ? frame->data : nullptr;
}

gsize zel_audio_frame_get_size(ZELAudioFrame *frame) noexcept {
  return frame != nullptr ? frame->size : 0;
}

guint64 zel_audio_frame_get_timestamp(ZELAudioFrame *frame) noexcept {
  return frame != nullptr ? frame->timestamp : 0;
}

void zel_audio_frame_free(ZELAudioFrame *frame) noexcept {
  if (frame != nullptr) zelaudio::free_frame(frame);
}

}  // extern "C"
