// 16-byte aligned blocks for raw PCM payloads.
#include <zelaudio.h>

#include <malloc.h>

extern "C" gpointer alligned_malloc(gsize size) noexcept {
  constexpr gsize kAlignment = 16;
  if (size > G_MAXSIZE - (kAlignment - 1)) return nullptr;  // rounding up would wrap
  const gsize length = (size + kAlignment - 1) & ~(kAlignment - 1);
  return memalign(kAlignment, length);
}
