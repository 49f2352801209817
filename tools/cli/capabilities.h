// What the device offers, from the library's capability queries.
#pragma once

#include <zelaudio.h>

#include <string>
#include <vector>

namespace zelaudio::cli {

std::vector<int> offered_sources();
ZELAudioChannelCapability offered_channels(int source);
std::vector<ZELAudioCodec> offered_codecs();
std::vector<int> offered_samplerates(ZELAudioCodec codec);
std::vector<int> offered_bitrates(ZELAudioCodec codec, int samplerate);

// "8000, 16000 and 48000" for messages.
std::string spoken_list(const std::vector<int> &numbers);

}  // namespace zelaudio::cli
