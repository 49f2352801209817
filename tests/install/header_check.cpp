// The installed header from C++: the functions keep C linkage (a mangled
// name would not link) and say that they do not throw.
#include <zelaudio.h>

static_assert(noexcept(zel_audio_frame_new()), "exported functions do not throw");
static_assert(noexcept(zel_audio_get_sources(nullptr)), "exported functions do not throw");

int main() {
  ZELAudioFrame *frame = zel_audio_frame_new();
  const bool empty = frame != nullptr && zel_audio_frame_get_size(frame) == 0;
  zel_audio_frame_free(frame);
  return empty ? 0 : 1;
}
