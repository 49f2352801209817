// Every codec against the real daemon: the frames decode with libavcodec to
// the daemon's tone at its frequency and level, frames have the codec's
// size and duration, and timestamps advance by exactly one frame.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace zelaudio::mediad::test {
namespace {

constexpr double kToneHz = 700.0;
constexpr double kToneDbfs = -12.0;

struct CodecCase {
  const char *name;
  std::function<ZELAudioStream *(GError **)> open;
  ZELAudioCodec codec;
  int sample_rate;         // what the stream reports
  int bit_depth;           // what the stream reports
  double frame_us;         // duration of one frame
  std::size_t frame_size;  // 0: variable (AAC, Opus)
  double level_tolerance_db;
  bool alaw = false;
};

std::ostream &operator<<(std::ostream &out, const CodecCase &c) {
  return out << c.name;
}

const CodecCase kCases[] = {
    {"raw_default",
     [](GError **e) { return zel_audio_open_pcm_16_stream(-1, 0, ZEL_AUDIO_CHANNEL_MONO, e); },
     ZEL_AUDIO_CODEC_RAW, 48000, 16, 64000, 6144, 0.05},
    {"raw_8000",
     [](GError **e) { return zel_audio_open_pcm_16_stream(1, 8000, ZEL_AUDIO_CHANNEL_MONO, e); },
     ZEL_AUDIO_CODEC_RAW, 8000, 16, 64000, 1024, 0.05},
    {"raw_32000",
     [](GError **e) { return zel_audio_open_pcm_16_stream(1, 32000, ZEL_AUDIO_CHANNEL_MONO, e); },
     ZEL_AUDIO_CODEC_RAW, 32000, 16, 64000, 4096, 0.05},
    {"g711_mu", [](GError **e) { return zel_audio_open_g711_stream(-1, e); }, ZEL_AUDIO_CODEC_G711,
     8000, 8, 64000, 512, 0.2},
    {"g711_a", [](GError **e) { return zel_audio_open_g711_stream(1, e); }, ZEL_AUDIO_CODEC_G711,
     8000, 8, 64000, 512, 0.2, true},
    {"g726_default_32k", [](GError **e) { return zel_audio_open_g726_stream(0, -1, e); },
     ZEL_AUDIO_CODEC_G726, 8000, 4, 64000, 256, 0.5},
    {"g726_24k", [](GError **e) { return zel_audio_open_g726_stream(24000, 1, e); },
     ZEL_AUDIO_CODEC_G726, 8000, 3, 64000, 192, 1.0},
    {"aac_default",
     [](GError **e) { return zel_audio_open_aac_stream(0, 0, -1, ZEL_AUDIO_CHANNEL_MONO, e); },
     ZEL_AUDIO_CODEC_AAC, 48000, 16, 1024e6 / 48000, 0, 1.0},
    {"aac_16000",
     [](GError **e) {
       return zel_audio_open_aac_stream(24000, 16000, 1, ZEL_AUDIO_CHANNEL_MONO, e);
     },
     ZEL_AUDIO_CODEC_AAC, 16000, 16, 64000, 0, 1.0},
    {"aac_8000",
     [](GError **e) { return zel_audio_open_aac_stream(8000, 8000, 1, ZEL_AUDIO_CHANNEL_MONO, e); },
     ZEL_AUDIO_CODEC_AAC, 8000, 16, 128000, 0, 1.5},
    {"opus_default",
     [](GError **e) { return zel_audio_open_opus_stream(0, 0, -1, ZEL_AUDIO_CHANNEL_MONO, e); },
     ZEL_AUDIO_CODEC_OPUS, 48000, 16, 20000, 0, 1.0},
    {"opus_32000",
     [](GError **e) {
       return zel_audio_open_opus_stream(64000, 32000, 1, ZEL_AUDIO_CHANNEL_MONO, e);
     },
     ZEL_AUDIO_CODEC_OPUS, 32000, 16, 20000, 0, 1.0},
    {"opus_8000",
     [](GError **e) {
       return zel_audio_open_opus_stream(12000, 8000, 1, ZEL_AUDIO_CHANNEL_MONO, e);
     },
     ZEL_AUDIO_CODEC_OPUS, 8000, 16, 20000, 0, 1.5},
};

class CodecTest : public testing::TestWithParam<CodecCase> {};

TEST_P(CodecTest, FramesDecodeToTheDaemonsTone) {
  ZELAUDIO_NEED_NAMESPACE();
  const CodecCase &c = GetParam();
  std::vector<std::string> options{"--fast", "--tone-frequency=700", "--tone-level=-12"};
  if (c.alaw) options.push_back("--g711-law=a");
  Daemon daemon(options);
  ASSERT_TRUE(daemon.ready());

  GError *error = nullptr;
  const std::uint64_t opened_at = now_us();
  StreamPtr stream = adopt(c.open(&error));
  ASSERT_NE(stream, nullptr) << error->message;
  EXPECT_EQ(zel_audio_stream_get_samplerate(stream.get()), c.sample_rate);
  EXPECT_EQ(zel_audio_stream_get_bit_depth(stream.get()), c.bit_depth);

  FrameDecoder decoder(c.codec, c.sample_rate, c.bit_depth, c.alaw);
  Pcm pcm;
  constexpr int kFrames = 60;
  std::vector<guint64> timestamps;
  for (int i = 0; i < kFrames; ++i) {
    FramePtr frame = pull(stream.get(), &error);
    ASSERT_NE(frame, nullptr) << "frame " << i << ": " << error->message;
    if (c.frame_size != 0) {
      EXPECT_EQ(frame->size, c.frame_size);
    }
    if (c.codec == ZEL_AUDIO_CODEC_AAC) {  // every frame carries its ADTS header
      const auto *bytes = static_cast<const guint8 *>(frame->data);
      ASSERT_GT(frame->size, 7u);
      EXPECT_EQ(bytes[0], 0xff);
      EXPECT_EQ(bytes[1] & 0xf6, 0xf0);
      EXPECT_EQ((bytes[3] & 3u) << 11 | bytes[4] << 3 | bytes[5] >> 5, frame->size);
    }
    timestamps.push_back(frame->timestamp);
    ASSERT_TRUE(decoder.decode(*frame, pcm)) << "frame " << i;
  }

  // The first frame is stamped with the time of the open, each next one
  // frame later (to the microsecond, whatever the rounding of the duration).
  EXPECT_GE(timestamps[0] + 1000, opened_at);
  EXPECT_LE(timestamps[0], now_us());
  for (std::size_t i = 1; i < timestamps.size(); ++i)
    EXPECT_NEAR(static_cast<double>(timestamps[i] - timestamps[0]), i * c.frame_us, 1.0) << i;

  const int decoded_rate = c.codec == ZEL_AUDIO_CODEC_OPUS ? 48000 : c.sample_rate;
  ASSERT_EQ(pcm.rate, decoded_rate);
  const std::size_t settle = pcm.samples.size() / 4;  // past any encoder start-up
  const double expected = std::pow(10.0, kToneDbfs / 20.0);
  const double level = tone_amplitude(pcm.samples, settle, kToneHz, pcm.rate);
  EXPECT_NEAR(20 * std::log10(level / expected), 0.0, c.level_tolerance_db);
  // A pure tone: nothing to speak of at other frequencies.
  for (double other : {kToneHz * 1.5, kToneHz * 2.3})
    EXPECT_LT(tone_amplitude(pcm.samples, settle, other, pcm.rate), expected / 30) << other;
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// In real time a frame arrives only once all of its audio exists.
TEST(RealTime, FramesArriveOnlyAfterTheirAudioExists) {
  ZELAUDIO_NEED_NAMESPACE();
  Daemon daemon({"--period-ms=20"});
  ASSERT_TRUE(daemon.ready());
  StreamPtr stream = adopt(zel_audio_open_g711_stream(1, nullptr));
  ASSERT_NE(stream, nullptr);
  for (int i = 0; i < 10; ++i) {
    FramePtr frame = pull(stream.get());
    ASSERT_NE(frame, nullptr);
    EXPECT_GE(now_us(), frame->timestamp + 20000) << "frame " << i << " came before its end";
    EXPECT_EQ(frame->size, 160u);
  }
}

// In fast mode frames come ahead of the clock, still stamped a frame apart.
TEST(FastMode, FramesRunAheadOfTheClock) {
  ZELAUDIO_NEED_NAMESPACE();
  Daemon daemon({"--fast"});
  ASSERT_TRUE(daemon.ready());
  StreamPtr stream = adopt(zel_audio_open_pcm_16_stream(1, 48000, ZEL_AUDIO_CHANNEL_MONO, nullptr));
  ASSERT_NE(stream, nullptr);
  guint64 last = 0;
  for (int i = 0; i < 50; ++i) {  // 3.2 s of audio
    FramePtr frame = pull(stream.get());
    ASSERT_NE(frame, nullptr);
    last = frame->timestamp;
  }
  EXPECT_LT(now_us(), last) << "fast mode waited for the audio";
}

}  // namespace
}  // namespace zelaudio::mediad::test
