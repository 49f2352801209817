// 16-byte aligned blocks for raw PCM payloads.
#include <malloc.h>

#include "frame/frame.h"

namespace zelaudio {

gpointer allocate_aligned(gsize size) {
  constexpr gsize kAlignment = 16;
  if (size > G_MAXSIZE - (kAlignment - 1)) return nullptr;  // rounding up would wrap
  const gsize length = (size + kAlignment - 1) & ~(kAlignment - 1);
  return memalign(kAlignment, length);
}

}  // namespace zelaudio

extern "C" gpointer alligned_malloc(gsize size) noexcept {
  return zelaudio::allocate_aligned(size);
}
