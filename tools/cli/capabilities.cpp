/*
 * Turns the library's capability queries, which fill a raw array and return a count, into vectors,
 * so that callers handle neither raw memory nor error pointers. The list queries all end in taken,
 * which throws on a negative count and otherwise hands the array to take_list. The channel query
 * reports success as true or false instead, and throws its own Failure naming the source.
 */
#include "capabilities.h"

#include "capability_lists.h"
#include "failure.h"
#include "library.h"

namespace zelaudio::cli {
namespace {

// A list the library allocated, or its failure thrown.
template <typename T>
std::vector<T> taken(T *raw, gint count, GError *error) {
  if (count < 0) throw_library_error(error);
  return tools::take_list(raw, count);
}

}  // namespace

std::vector<int> offered_sources() {
  gint *raw = nullptr;
  const gint count = zel_audio_get_sources(&raw);
  return taken(raw, count, nullptr);
}

ZELAudioChannelCapability offered_channels(int source) {
  ZELAudioChannelCapability capability = ZEL_AUDIO_CHANNEL_MONO;
  if (!zel_audio_get_channel_capability(source, &capability))
    throw Failure("no channel capability for source " + std::to_string(source));
  return capability;
}

std::vector<ZELAudioCodec> offered_codecs() {
  ZELAudioCodec *raw = nullptr;
  const gint count = zel_audio_get_codecs(&raw);
  return taken(raw, count, nullptr);
}

std::vector<int> offered_samplerates(ZELAudioCodec codec) {
  gint *raw = nullptr;
  GError *error = nullptr;
  const gint count = zel_audio_get_samplerates(&raw, codec, &error);
  return taken(raw, count, error);
}

std::vector<int> offered_bitrates(ZELAudioCodec codec, int samplerate) {
  gint *raw = nullptr;
  GError *error = nullptr;
  const gint count = zel_audio_get_bitrates(&raw, codec, samplerate, &error);
  return taken(raw, count, error);
}

std::string spoken_list(const std::vector<int> &numbers) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // The separator goes in front of each number but the first: one number stands alone, two give
    // "8000 and 16000", and an empty list gives an empty text.
    if (i > 0) text += i + 1 == numbers.size() ? " and " : ", ";
    text += std::to_string(numbers[i]);
  }
  return text;
}

}  // namespace zelaudio::cli
