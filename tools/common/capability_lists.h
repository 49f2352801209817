// The lists that the library's capability queries allocate, taken over into
// vectors, so that the tools and their tests read what the device offers
// from the library alone.
#pragma once

#include <glib.h>
#include <zelaudio.h>

#include <memory>
#include <vector>

namespace zelaudio::tools {

template <typename T>
struct GFreeDeleter {
  void operator()(T *p) const { g_free(p); }
};
template <typename T>
using GArray = std::unique_ptr<T[], GFreeDeleter<T>>;

// A query's list copied out and released; empty when the query failed
// (count below 0, which allocates nothing).
template <typename T>
std::vector<T> take_list(T *values, gint count) {
  const GArray<T> owned(values);
  if (count <= 0) return {};
  return {owned.get(), owned.get() + count};
}

inline std::vector<int> listed_sources() {
  gint *sources = nullptr;
  const gint count = zel_audio_get_sources(&sources);
  return take_list(sources, count);
}

inline std::vector<ZELAudioCodec> listed_codecs() {
  ZELAudioCodec *codecs = nullptr;
  const gint count = zel_audio_get_codecs(&codecs);
  return take_list(codecs, count);
}

inline std::vector<int> listed_sample_rates(ZELAudioCodec codec) {
  gint *rates = nullptr;
  const gint count = zel_audio_get_samplerates(&rates, codec, nullptr);
  return take_list(rates, count);
}

// Empty for a sample rate without a window.
inline std::vector<int> listed_bit_rates(ZELAudioCodec codec, int sample_rate) {
  gint *rates = nullptr;
  const gint count = zel_audio_get_bitrates(&rates, codec, sample_rate, nullptr);
  return take_list(rates, count);
}

}  // namespace zelaudio::tools
