// What the library lists and what the daemon serves cannot disagree: every
// combination the public capability queries list is opened against the
// daemon and gives a frame, and the values just outside each list are
// refused by the daemon with the library's diagnosis.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "capability_lists.h"
#include "daemon_fixture.h"

namespace zelaudio::mediad::test {
namespace {

using tools::listed_bit_rates;
using tools::listed_codecs;
using tools::listed_sample_rates;

// Opens through the codec's own open call with the source and mono.
StreamPtr open(ZELAudioCodec codec, int bit_rate, int sample_rate, GError **error) {
  switch (codec) {
    case ZEL_AUDIO_CODEC_RAW:
      return adopt(zel_audio_open_pcm_16_stream(1, sample_rate, ZEL_AUDIO_CHANNEL_MONO, error));
    case ZEL_AUDIO_CODEC_G711: return adopt(zel_audio_open_g711_stream(1, error));
    case ZEL_AUDIO_CODEC_G726: return adopt(zel_audio_open_g726_stream(bit_rate, 1, error));
    case ZEL_AUDIO_CODEC_AAC:
      return adopt(
          zel_audio_open_aac_stream(bit_rate, sample_rate, 1, ZEL_AUDIO_CHANNEL_MONO, error));
    case ZEL_AUDIO_CODEC_OPUS:
      return adopt(
          zel_audio_open_opus_stream(bit_rate, sample_rate, 1, ZEL_AUDIO_CHANNEL_MONO, error));
  }
  return adopt(nullptr);
}

bool windowed(ZELAudioCodec codec) {
  return codec == ZEL_AUDIO_CODEC_AAC || codec == ZEL_AUDIO_CODEC_OPUS;
}

// Every bit rate of the windows, in ascending order: the table the windows
// are runs of.
std::vector<int> window_table() {
  std::set<int> all;
  for (ZELAudioCodec codec : listed_codecs())
    if (windowed(codec))
      for (int rate : listed_sample_rates(codec))
        for (int bit_rate : listed_bit_rates(codec, rate)) all.insert(bit_rate);
  return {all.begin(), all.end()};
}

// The table's entries just below the first and just above the last of `run`.
std::vector<int> neighbours(const std::vector<int> &table, const std::vector<int> &run) {
  std::vector<int> out;
  const auto first = std::find(table.begin(), table.end(), run.front());
  const auto last = std::find(table.begin(), table.end(), run.back());
  if (first != table.begin() && first != table.end()) out.push_back(*(first - 1));
  if (last != table.end() && last + 1 != table.end()) out.push_back(*(last + 1));
  return out;
}

std::string describe(ZELAudioCodec codec, int bit_rate, int sample_rate) {
  return "codec " + std::to_string(codec) + ", " + std::to_string(bit_rate) + " bit/s at " +
         std::to_string(sample_rate) + " Hz";
}

void expect_served(ZELAudioCodec codec, int bit_rate, int sample_rate) {
  GError *error = nullptr;
  StreamPtr stream = open(codec, bit_rate, sample_rate, &error);
  ASSERT_NE(stream, nullptr) << describe(codec, bit_rate, sample_rate) << ": "
                             << (error != nullptr ? error->message : "");
  FramePtr frame = pull(stream.get());
  ASSERT_NE(frame, nullptr) << describe(codec, bit_rate, sample_rate);
  EXPECT_GT(frame->size, 0u) << describe(codec, bit_rate, sample_rate);
}

void expect_refused(ZELAudioCodec codec, int bit_rate, int sample_rate, int code) {
  GError *error = nullptr;
  StreamPtr stream = open(codec, bit_rate, sample_rate, &error);
  EXPECT_EQ(stream, nullptr) << describe(codec, bit_rate, sample_rate) << " was served";
  ASSERT_NE(error, nullptr) << describe(codec, bit_rate, sample_rate);
  EXPECT_EQ(error->code, code) << describe(codec, bit_rate, sample_rate) << ": " << error->message;
  g_error_free(error);
}

TEST(Capabilities, EveryListedCombinationIsServed) {
  ZELAUDIO_NEED_NAMESPACE();
  Daemon daemon({"--fast"});
  ASSERT_TRUE(daemon.ready());
  int opened = 0;
  for (ZELAudioCodec codec : listed_codecs()) {
    for (int rate : listed_sample_rates(codec)) {
      // Raw lists the bit rate it carries; its open call takes none.
      const std::vector<int> rates =
          codec == ZEL_AUDIO_CODEC_RAW ? std::vector<int>{0} : listed_bit_rates(codec, rate);
      for (int bit_rate : rates) {
        expect_served(codec, bit_rate, rate);
        ++opened;
      }
    }
  }
  EXPECT_EQ(opened, 4 + 1 + 2 + 21 + 21) << "the queries list fewer combinations than the tables";
}

TEST(Capabilities, TheNeighboursOfEachListAreRefusedWithTheLibrarysDiagnosis) {
  ZELAUDIO_NEED_NAMESPACE();
  Daemon daemon({"--fast"});
  ASSERT_TRUE(daemon.ready());
  const std::vector<int> table = window_table();
  ASSERT_FALSE(table.empty());
  int refused = 0;
  for (ZELAudioCodec codec : listed_codecs()) {
    const std::vector<int> rates = listed_sample_rates(codec);
    if (windowed(codec)) {
      for (int rate : rates) {
        for (int outside : neighbours(table, listed_bit_rates(codec, rate))) {
          expect_refused(codec, outside, rate, ZEL_AUDIO_ERROR_BITRATE_SAMPLERATE_COMBINATION);
          ++refused;
        }
      }
    }
    if (codec == ZEL_AUDIO_CODEC_G726) {
      for (int outside : neighbours(table, listed_bit_rates(codec, rates.front()))) {
        expect_refused(codec, outside, 0, ZEL_AUDIO_ERROR_BITRATE_NOT_SUPPORTED);
        ++refused;
      }
    }
    // Rates just outside the list: raw names the rate; AAC and Opus have no
    // window there, which the library reports first.
    if (codec == ZEL_AUDIO_CODEC_RAW || windowed(codec)) {
      for (int outside : {rates.front() - 1, rates.back() + 1}) {
        expect_refused(codec, table.front(), outside,
                       windowed(codec) ? ZEL_AUDIO_ERROR_BITRATE_SAMPLERATE_COMBINATION
                                       : ZEL_AUDIO_ERROR_SAMPLERATE_NOT_SUPPORTED);
        ++refused;
      }
    }
  }
  // Five window edges each for AAC and Opus (the table's ends have no
  // neighbour), two for G.726, two rates each for raw, AAC and Opus.
  EXPECT_EQ(refused, 2 * 5 + 2 + 3 * 2);
}

}  // namespace
}  // namespace zelaudio::mediad::test
