// `zelaudio play` through ALSA's file plugin: what reaches the sink is the
// input's PCM byte for byte, or exactly what libswresample makes of it when
// the rate or the channel count has to change.
#include <glib.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "media.h"
#include "process.h"

namespace zelaudio::cli_test {
namespace {

// Sink 0 and "default", each a file over the null device.
std::string alsa_config(const TempFolder &dir) {
  std::string conf;
  for (const auto &[name, file] :
       {std::pair{"audiosink0", "sink0.raw"}, {"!default", "default.raw"}})
    conf += std::string("pcm.") + name + " {\n  type file\n  slave.pcm \"null\"\n  file \"" +
            (dir / file) + "\"\n  format \"raw\"\n}\n";
  const std::string path = dir / "asound.conf";
  write_file(path, conf);
  return "/usr/share/alsa/alsa.conf:" + path;
}

// Noise from a fixed seed: any lost, repeated or reordered sample shows.
std::vector<std::int16_t> noise(std::size_t count) {
  std::vector<std::int16_t> samples(count);
  std::uint32_t state = 12345;
  for (auto &sample : samples) {
    state = state * 1664525u + 1013904223u;
    sample = static_cast<std::int16_t>(state >> 16);
  }
  return samples;
}

std::string bytes_of(const std::vector<std::int16_t> &samples) {
  return {reinterpret_cast<const char *>(samples.data()), samples.size() * 2};
}

// What ffmpeg, through the same libswresample, makes of the input.
std::string converted(const std::string &input, int rate, int channels) {
  const Outcome result = run({kFfmpeg, "-v", "error", "-i", input, "-f", "s16le", "-ar",
                              std::to_string(rate), "-ac", std::to_string(channels), "-"});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

struct PlayCase {
  const char *name;
  int rate;
  int channels;
  const char *file;  // the input as played; .wav as written, else made with ffmpeg
  bool sink0;        // --sink 0, else the default device
  int played_rate;   // the lowest device rate at or above the input's, else the highest
  int played_channels;
};

const PlayCase kPlayCases[] = {
    {"wav_16k_mono_sink0", 16000, 1, "in.wav", true, 16000, 1},
    {"wav_48k_stereo_default", 48000, 2, "in.wav", false, 48000, 2},
    {"flac_8k_mono", 8000, 1, "in.flac", true, 8000, 1},
    {"wav_44k1_stereo_resampled", 44100, 2, "in.wav", true, 48000, 2},
    {"wav_22k05_mono_resampled_up", 22050, 1, "in.wav", false, 32000, 1},
    {"wav_96k_mono_resampled_down", 96000, 1, "in.wav", false, 48000, 1},
    {"wav_24k_tie_goes_up", 24000, 1, "in.wav", true, 32000, 1},
    {"wav_6ch_mixed_to_stereo", 48000, 6, "in.wav", true, 48000, 2},
};

class PlayTest : public testing::TestWithParam<PlayCase> {};

TEST_P(PlayTest, SinkReceivesThePcm) {
  const PlayCase &c = GetParam();
  const TempFolder dir;
  const auto samples = noise(static_cast<std::size_t>(c.rate) * c.channels * 3 / 4);
  write_wav(dir / "in.wav", c.rate, c.channels, samples);
  const std::string input = dir / c.file;
  if (input != dir / "in.wav") {
    ASSERT_EQ(run({kFfmpeg, "-v", "error", "-i", dir / "in.wav", input}).status, 0);
  }

  std::vector<std::string> argv{kCli, "play"};
  if (c.sink0) argv.insert(argv.end(), {"--sink", "0"});
  argv.push_back(input);
  const Outcome result = run(argv, {{"ALSA_CONFIG_PATH", alsa_config(dir)}});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");

  const std::string reached = read_file(dir / (c.sink0 ? "sink0.raw" : "default.raw"));
  if (c.played_rate == c.rate && c.played_channels == c.channels) {
    EXPECT_TRUE(reached == bytes_of(samples)) << reached.size() << " bytes reached the sink";
  } else {
    const std::string expected = converted(input, c.played_rate, c.played_channels);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(reached == expected)
        << reached.size() << " bytes reached the sink, ffmpeg made " << expected.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, PlayTest, testing::ValuesIn(kPlayCases),
                         [](const auto &info) { return std::string(info.param.name); });

// "-" is standard input: a WAV file piped in plays as a file does.
TEST(PlayPipe, PlaysAWavFromStandardInput) {
  const TempFolder dir;
  const auto samples = noise(16000);
  write_wav(dir / "in.wav", 16000, 1, samples);
  const std::string command = "'" + kCli + "' play --sink 0 - <'" + dir / "in.wav" + "'";
  const Outcome result = run({"/bin/sh", "-c", command}, {{"ALSA_CONFIG_PATH", alsa_config(dir)}});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(read_file(dir / "sink0.raw") == bytes_of(samples));
}

// Names are paths: "pipe:0" is a file of that name, not standard input.
TEST(PlayNames, AreOnlyPaths) {
  const TempFolder dir;
  const auto samples = noise(8000);
  write_wav(dir / "pipe:0", 8000, 1, samples);
  const Outcome result = run({"/bin/sh", "-c", "'" + kCli + "' play --sink 0 pipe:0 </dev/null"},
                             {{"ALSA_CONFIG_PATH", alsa_config(dir)}}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(read_file(dir / "sink0.raw") == bytes_of(samples));
}

// A damaged stretch of a FLAC file is skipped as players skip it, and
// FFmpeg's own complaints about it never reach the terminal.
TEST(PlayDamaged, SaysNothingWhenPlaybackSucceeds) {
  const TempFolder dir;
  write_wav(dir / "in.wav", 16000, 1, noise(32000));
  ASSERT_EQ(run({kFfmpeg, "-v", "error", "-i", dir / "in.wav", dir / "in.flac"}).status, 0);
  std::string flac = read_file(dir / "in.flac");
  ASSERT_GT(flac.size(), 40000u);
  for (std::size_t i = flac.size() / 2; i < flac.size() / 2 + 2000; ++i) flac[i] = '\x5a';
  write_file(dir / "in.flac", flac);
  const Outcome result =
      run({kCli, "play", "--sink", "0", dir / "in.flac"}, {{"ALSA_CONFIG_PATH", alsa_config(dir)}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_GT(read_file(dir / "sink0.raw").size(), 32000u);
}

// A WAV file cut after an odd number of data bytes ends with part of a
// sample: that is the end of the input, and every whole sample is played.
TEST(PlayDamaged, TrailingPartialSampleEndsTheInput) {
  const TempFolder dir;
  const auto samples = noise(16001);
  write_wav(dir / "in.wav", 16000, 1, samples);
  const std::string wav = read_file(dir / "in.wav");
  write_file(dir / "in.wav", wav.substr(0, wav.size() - 1));
  const Outcome result =
      run({kCli, "play", "--sink", "0", dir / "in.wav"}, {{"ALSA_CONFIG_PATH", alsa_config(dir)}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(read_file(dir / "sink0.raw") == bytes_of(samples).substr(0, 16000 * 2));
}

// A failing device is named in the message: "default" as much as a sink.
TEST(PlayDevice, ErrorsNameTheDevice) {
  const TempFolder dir;
  write_wav(dir / "in.wav", 8000, 1, noise(800));
  write_file(dir / "asound.conf", "pcm.other {\n  type null\n}\n");
  const Outcome result =
      run({kCli, "play", dir / "in.wav"}, {{"ALSA_CONFIG_PATH", dir / "asound.conf"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(g_pattern_match_simple("zelaudio: Playback open error: * (device default)\n",
                                     result.err.c_str()))
      << result.err;
}

// A recording from the daemon played back: the tone reaches the sink.
TEST(PlayRecording, OpusRecordingReachesTheSinkAsTheTone) {
  const TempFolder dir;
  ASSERT_EQ(run(under_daemon({"record", "--duration", "1", dir / "a.opus"})).status, 0);
  const Outcome result =
      run({kCli, "play", "--sink", "0", dir / "a.opus"}, {{"ALSA_CONFIG_PATH", alsa_config(dir)}});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string reached = read_file(dir / "sink0.raw");
  std::vector<std::int16_t> samples(reached.size() / 2);
  std::memcpy(samples.data(), reached.data(), samples.size() * 2);
  EXPECT_NEAR(static_cast<double>(samples.size()) / 48000, 1.0, 0.02);
  const std::span<const std::int16_t> body(samples.data() + 4800, samples.size() - 9600);
  EXPECT_NEAR(20 * std::log10(tone_amplitude(body, 48000, kToneHz)), kToneDbfs, 1.0);
}

// Sink 0 is the test sink with the options given: stalled (speed 0),
// playing in real time (speed 1), suspended for ever (suspend_at N).
std::string test_sink_config(const TempFolder &dir, const std::string &options) {
  const std::string path = dir / "asound.conf";
  write_file(path, std::string("pcm_type.testsink { lib \"") + TEST_SINK_PLUGIN +
                       "\" }\npcm.audiosink0 { type testsink file \"" + (dir / "played.raw") +
                       "\" " + options + " }\n");
  return "/usr/share/alsa/alsa.conf:" + path;
}

// A device that suspends and never resumes ends playback as a stalled one
// does: the tool says the device timed out and exits 1, instead of waiting
// for the resume for ever.
TEST(PlayDevice, SuspendedForEverTimesOut) {
  const TempFolder dir;
  write_wav(dir / "in.wav", 48000, 1, noise(48000 * 3));
  Process play({kCli, "play", "--sink", "0", dir / "in.wav"},
               {{"ALSA_CONFIG_PATH", test_sink_config(dir, "speed 1 suspend_at 12000")}});
  const Outcome result = play.wait(std::chrono::seconds(20));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "zelaudio: Playback write error: " + std::string(g_strerror(ETIMEDOUT)) +
                            " (device plug:audiosink0)\n");
}

struct PlayStopCase {
  const char *name;
  const char *sink;  // the test sink's options
  int signal;        // sent while the tool plays
};

class PlayStop : public testing::TestWithParam<PlayStopCase> {};

// A stop signal ends playback within a second, whether the device takes
// audio, has stopped taking it or is suspended; the tool ends as after
// Ctrl-C.
TEST_P(PlayStop, EndsWithinASecond) {
  const PlayStopCase &c = GetParam();
  const TempFolder dir;
  write_wav(dir / "in.wav", 48000, 1, noise(48000 * 10));
  Process play({kCli, "play", "--sink", "0", dir / "in.wav"},
               {{"ALSA_CONFIG_PATH", test_sink_config(dir, c.sink)}});
  // The sink's file exists once the device is open; by 0.7 s the tool has
  // filled the device's half second and waits for room.
  for (int i = 0; i < 200 && access((dir / "played.raw").c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto sent = std::chrono::steady_clock::now();
  play.send_signal(c.signal);
  const Outcome result = play.wait(std::chrono::seconds(10));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_LT(took.count(), 1.0) << "the tool went on playing after the signal";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, PlayStop,
    testing::Values(PlayStopCase{"stalled_sigint", "speed 0", SIGINT},
                    PlayStopCase{"stalled_sigterm", "speed 0", SIGTERM},
                    PlayStopCase{"stalled_sighup", "speed 0", SIGHUP},
                    PlayStopCase{"real_time_sigint", "speed 1", SIGINT},
                    PlayStopCase{"real_time_sigterm", "speed 1", SIGTERM},
                    PlayStopCase{"real_time_sighup", "speed 1", SIGHUP},
                    PlayStopCase{"suspended_sigint", "speed 1 suspend_at 12000", SIGINT},
                    PlayStopCase{"suspended_sigterm", "speed 1 suspend_at 12000", SIGTERM}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelaudio::cli_test
