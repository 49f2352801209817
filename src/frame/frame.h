// The frame layer's own functions, for the library's internal callers.
#pragma once

#include <zelaudio.h>

namespace zelaudio {

// A new empty frame (size 0, timestamp 0, no data, g_free as release).
ZELAudioFrame *new_frame();

// A 16-byte aligned block of size rounded up to a multiple of 16, or NULL
// when that length would wrap; released with free().
gpointer allocate_aligned(gsize size);

}  // namespace zelaudio
