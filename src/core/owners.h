// Owners of GLib allocations, shared by every subsystem.
#pragma once

#include <glib.h>

#include <memory>

namespace zelaudio {

struct GFreeDeleter {
  void operator()(void *p) const { g_free(p); }
};

// A string or block from GLib's allocator, released with g_free.
template <typename T>
using GOwned = std::unique_ptr<T, GFreeDeleter>;

}  // namespace zelaudio
