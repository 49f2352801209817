// A refused open seen end to end: the daemon refuses what the device's
// tables forbid, and the library's diagnosis names the cause.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <functional>
#include <string>

#include "daemon_fixture.h"

namespace zelaudio::mediad::test {
namespace {

struct RefusalCase {
  const char *name;
  std::vector<std::string> daemon_options;
  std::function<ZELAudioStream *(GError **)> open;
  int code;
  const char *message;
};

const RefusalCase kCases[] = {
    {"source",
     {"--fast"},
     [](GError **e) { return zel_audio_open_g711_stream(2, e); },
     3,
     "The audio source: 2 does not exist\n"},
    {"stereo",
     {"--fast"},
     [](GError **e) { return zel_audio_open_pcm_16_stream(1, 16000, ZEL_AUDIO_CHANNEL_STEREO, e); },
     4,
     "The audio source: 1 does only support 1 channels\n"},
    {"g726_bit_rate",
     {"--fast"},
     [](GError **e) { return zel_audio_open_g726_stream(16000, 1, e); },
     5,
     "Bitrate: 16000 is not compatible with the codec: g726\n"},
    {"raw_44100",
     {"--fast"},
     [](GError **e) { return zel_audio_open_pcm_16_stream(1, 44100, ZEL_AUDIO_CHANNEL_MONO, e); },
     6,
     "Wrong samplerate: 44100 for codec: raw\n"},
    {"aac_window",
     {"--fast"},
     [](GError **e) {
       return zel_audio_open_aac_stream(8000, 48000, 1, ZEL_AUDIO_CHANNEL_MONO, e);
     },
     7,
     "Bitrate: 8000 is not compatible with the codec: aac and samplerate: 48000 combination\n"},
    {"opus_44100",
     {"--fast"},
     [](GError **e) { return zel_audio_open_opus_stream(0, 44100, 1, ZEL_AUDIO_CHANNEL_MONO, e); },
     7,
     "Bitrate: 176400 is not compatible with the codec: opus and samplerate: 44100 combination\n"},
    {"daemon_refuses",
     {"--fast", "--fault-refuse"},
     [](GError **e) { return zel_audio_open_g711_stream(1, e); },
     0,
     "Audio stream could not be setup"},
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, LibraryDiagnosesTheCause) {
  ZELAUDIO_NEED_NAMESPACE();
  const RefusalCase &c = GetParam();
  Daemon daemon(c.daemon_options);
  ASSERT_TRUE(daemon.ready());
  const int descriptors = open_descriptors();
  GError *error = nullptr;
  StreamPtr stream = adopt(c.open(&error));
  EXPECT_EQ(stream, nullptr);
  ASSERT_NE(error, nullptr);
  ErrorPtr owned(error, g_error_free);
  EXPECT_EQ(error->code, c.code);
  EXPECT_STREQ(error->message, c.message);
  EXPECT_EQ(open_descriptors(), descriptors);
  // The daemon goes on serving after a refusal.
  if (c.code != 0) {
    EXPECT_NE(adopt(zel_audio_open_g711_stream(1, nullptr)), nullptr) << "after " << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelaudio::mediad::test
