// The capability queries, as lists of numbers; the package turns codecs and
// channels into its enumerations.
#include <memory>
#include <vector>

#include <pybind11/stl.h>

#include "bindings.h"

namespace zelaudio::python {
namespace {

// Each query below asks the library for a newly allocated array and its length, and take_array()
// turns the two into a vector that pybind11 hands to Python as a list. The two queries that can
// report an error check for a negative count first and throw it as a LibraryError. Codecs and
// channels cross as plain integers in both directions. GFree lets a unique_ptr release the
// library's arrays with g_free().
template <typename T>
struct GFree {
  void operator()(T *block) const noexcept { g_free(block); }
};

// The library's array of count entries as a vector, released either way.
template <typename T>
std::vector<int> take_array(T *entries, gint count) {
  // Owned before anything can return or throw, so the block is freed for an empty result and also
  // when the vector's allocation fails.
  const std::unique_ptr<T, GFree<T>> owned(entries);
  // A negative count must stop here too, since entries + count would then be no valid range.
  if (count <= 0) return {};
  // The range constructor converts element by element, which is how an array of ZELAudioCodec
  // becomes plain integers.
  return std::vector<int>(entries, entries + count);
}

std::vector<int> sources() {
  gint *entries = nullptr;
  const gint count = zel_audio_get_sources(&entries);
  return take_array(entries, count);
}

std::vector<int> codecs() {
  ZELAudioCodec *entries = nullptr;
  const gint count = zel_audio_get_codecs(&entries);
  return take_array(entries, count);
}

std::vector<int> samplerates(int codec) {
  gint *entries = nullptr;
  GError *error = nullptr;
  const gint count = zel_audio_get_samplerates(&entries, static_cast<ZELAudioCodec>(codec), &error);
  // Keeps the GError until the function is left; throw_library_error() copies the code and message
  // before the unwinding frees it.
  const ErrorPtr owned(error);
  if (count < 0) throw_library_error(error, "Specified codec is not supported");
  return take_array(entries, count);
}

std::vector<int> bitrates(int codec, int samplerate) {
  gint *entries = nullptr;
  GError *error = nullptr;
  const gint count =
      zel_audio_get_bitrates(&entries, static_cast<ZELAudioCodec>(codec), samplerate, &error);
  const ErrorPtr owned(error);
  if (count < 0) throw_library_error(error, "Specified codec is not supported");
  return take_array(entries, count);
}

int channel_capability(int source) {
  ZELAudioChannelCapability capability = ZEL_AUDIO_CHANNEL_MONO;
  zel_audio_get_channel_capability(source, &capability);
  return capability;
}

}  // namespace

void add_capabilities(py::module_ &m) {
  m.def("sources", &sources, "The source numbers.");
  m.def("codecs", &codecs, "The codec numbers.");
  m.def("samplerates", &samplerates, py::arg("codec"), "The codec's sample rates.");
  m.def("bitrates", &bitrates, py::arg("codec"), py::arg("samplerate"),
        "The codec's bit rates at the sample rate.");
  m.def("channel_capability", &channel_capability, py::arg("source"),
        "The source's channel capability.");
}

}  // namespace zelaudio::python
