// The daemon's inputs other than the tone: audio files of any format that
// libavformat reads (mixed down and resampled, ending or looping), and a
// live ALSA capture device (through ALSA's file plugin).
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "temp_folder.h"

namespace zelaudio::mediad::test {
namespace {

using ::zelaudio::test::TempFolder;

// Each successful test feeds the daemon a sine of known pitch and level, pulls it back through the
// library as raw, Opus or G.711 audio, decodes it and measures the amplitude at the source's
// frequency. A match shows at once that resampling kept the pitch and that mixing and encoding
// kept the level. The source files must be complete before the daemon starts, since it opens them
// by path.
constexpr double kFileHz = 550.0;
// A fraction of full scale, so the WAV samples peak at about 13107. The ffmpeg expression in
// ReadsACompressedFormat repeats both the level and the frequency as text and must change with
// them.
constexpr double kFileLevel = 0.4;

// Writes the low byte first whatever the host's byte order: the value 1 in two bytes becomes 01
// 00. `bytes` may be at most 4, the width of `value`.
void put_le(std::ofstream &out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>(value >> (8 * i) & 0xff));
}

// A stereo S16 WAV file of a sine, both channels alike.
std::string write_wav(const std::string &path, int rate, double seconds) {
  const auto frames = static_cast<std::uint32_t>(rate * seconds);
  std::ofstream out(path, std::ios::binary);
  out << "RIFF";
  // The RIFF size counts what follows it: 36 bytes of headers and 4 bytes per stereo frame. Half a
  // second at 44100 Hz is 22050 frames, so 88236.
  put_le(out, 36 + frames * 4, 4);
  out << "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, 2, 2);  // channels
  put_le(out, static_cast<std::uint32_t>(rate), 4);
  // Bytes per second, then bytes per frame (two channels of two bytes), then bits per sample.
  put_le(out, static_cast<std::uint32_t>(rate) * 4, 4);
  put_le(out, 4, 2);
  put_le(out, 16, 2);
  out << "data";
  put_le(out, frames * 4, 4);
  for (std::uint32_t n = 0; n < frames; ++n) {
    const auto v = static_cast<std::int16_t>(
        std::lround(32767 * kFileLevel * std::sin(2 * std::numbers::pi * kFileHz * n / rate)));
    // The cast to unsigned keeps the two's complement bits of a negative sample for put_le.
    put_le(out, static_cast<std::uint16_t>(v), 2);
    put_le(out, static_cast<std::uint16_t>(v), 2);
  }
  return path;
}

// Pulls raw frames until the stream fails or `limit` frames came.
Pcm pull_raw(ZELAudioStream *stream, int rate, int limit, int &frames) {
  // `rate` must be the rate the stream was opened with. `frames` ends as the number of frames that
  // came, and a failed pull is not counted.
  FrameDecoder decoder(ZEL_AUDIO_CODEC_RAW, rate, 16);
  Pcm pcm;
  for (frames = 0; frames < limit; ++frames) {
    FramePtr frame = pull(stream);
    if (!frame) break;
    decoder.decode(*frame, pcm);
  }
  return pcm;
}

TEST(FileInput, IsMixedDownResampledAndEndsAtItsEnd) {
  ZELAUDIO_NEED_NAMESPACE();
  const TempFolder folder;
  const std::string wav = write_wav(folder / "tone-44100.wav", 44100, 0.5);
  Daemon daemon({"--fast", "--input=file:" + wav});
  ASSERT_TRUE(daemon.ready());
  StreamPtr stream = adopt(zel_audio_open_pcm_16_stream(1, 16000, ZEL_AUDIO_CHANNEL_MONO, nullptr));
  ASSERT_NE(stream, nullptr);
  int frames = 0;
  // The limit of 50 is far above the 8 frames expected, so a stream that does not end shows up as
  // a wrong count, not as an endless test.
  const Pcm pcm = pull_raw(stream.get(), 16000, 50, frames);
  // 0.5 s at 16000 Hz is 7.8 periods of 1024 samples: the last is padded.
  EXPECT_EQ(frames, 8);
  ASSERT_EQ(pcm.samples.size(), 8u * 1024);
  // Only the first 8000 of the 8192 samples come from the file; the 192 samples of padding would
  // lower the measured amplitude.
  const std::vector<float> file_part(pcm.samples.begin(), pcm.samples.begin() + 8000);
  EXPECT_NEAR(tone_amplitude(file_part, 1000, kFileHz, 16000), kFileLevel, 0.02 * kFileLevel);
  EXPECT_EQ(pull(stream.get()), nullptr) << "the stream went on past the file's end";
}

TEST(FileInput, LoopsWhenAsked) {
  ZELAUDIO_NEED_NAMESPACE();
  const TempFolder folder;
  // 0.3 s of 550 Hz is 165 whole cycles, so the tone continues in phase where the file starts
  // over. A length with a broken cycle would lower the amplitude measured across the joins.
  const std::string wav = write_wav(folder / "tone-22050.wav", 22050, 0.3);
  Daemon daemon({"--fast", "--loop", "--input=file:" + wav});
  ASSERT_TRUE(daemon.ready());
  StreamPtr stream = adopt(zel_audio_open_pcm_16_stream(1, 8000, ZEL_AUDIO_CHANNEL_MONO, nullptr));
  ASSERT_NE(stream, nullptr);
  int frames = 0;
  const Pcm pcm = pull_raw(stream.get(), 8000, 30, frames);  // 1.9 s: six times the file
  EXPECT_EQ(frames, 30);
  // Measures the second half only, from about 0.96 s on, when the file has already started over
  // three times.
  EXPECT_NEAR(tone_amplitude(pcm.samples, pcm.samples.size() / 2, kFileHz, 8000), kFileLevel,
              0.05 * kFileLevel);
}

// A compressed format, made by the ffmpeg program, through the same path.
TEST(FileInput, ReadsACompressedFormat) {
  ZELAUDIO_NEED_NAMESPACE();
  const TempFolder folder;
  const std::string flac = folder / "tone.flac";
  // The single quotes keep the shell from taking the | between the two channels' expressions as a
  // pipe. The output path goes in unquoted, so it must hold no spaces.
  const std::string command =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
      "'aevalsrc=0.4*sin(2*PI*550*t)|0.4*sin(2*PI*550*t):s=32000:d=1' " +
      flac;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  Daemon daemon({"--fast", "--input=file:" + flac});
  ASSERT_TRUE(daemon.ready());
  StreamPtr stream =
      adopt(zel_audio_open_opus_stream(0, 48000, 1, ZEL_AUDIO_CHANNEL_MONO, nullptr));
  ASSERT_NE(stream, nullptr);
  FrameDecoder decoder(ZEL_AUDIO_CODEC_OPUS, 48000, 16);
  Pcm pcm;
  for (int i = 0; i < 40; ++i) {
    FramePtr frame = pull(stream.get());
    ASSERT_NE(frame, nullptr) << i;
    ASSERT_TRUE(decoder.decode(*frame, pcm));
  }
  // Opus is lossy, so the level is compared in decibels: within 1 dB of 0.4 means about 0.357 to
  // 0.449. The first 9600 samples, 0.2 s, are left out.
  EXPECT_NEAR(20 * std::log10(tone_amplitude(pcm.samples, 9600, kFileHz, 48000) / kFileLevel), 0,
              1.0);
}

TEST(AlsaInput, CapturesResamplesAndEncodes) {
  ZELAUDIO_NEED_NAMESPACE();
  // Two seconds of a 900 Hz tone at 48000 Hz, which ALSA's file plugin
  // hands out as captured audio.
  const TempFolder home;
  const std::string infile = home / "tone.raw";
  {
    // The block around this stream closes the file, so all samples are on disk before the daemon
    // reads them.
    std::ofstream raw(infile, std::ios::binary);
    for (int n = 0; n < 96000; ++n) {
      const auto v = static_cast<std::int16_t>(
          std::lround(12000 * std::sin(2 * std::numbers::pi * 900.0 * n / 48000)));
      put_le(raw, static_cast<std::uint16_t>(v), 2);
    }
  }
  // ALSA reads .asoundrc from HOME, which is why the daemon gets this folder as its HOME. The null
  // slave means that no sound hardware is needed.
  std::ofstream(home / ".asoundrc")
      << "pcm.zeltest { type file slave.pcm \"null\" file \"/dev/null\" "
         "infile \""
      << infile << "\" format \"raw\" }\n";
  Daemon daemon({"--fast", "--input=alsa:zeltest"}, {"HOME=" + home.path()});
  ASSERT_TRUE(daemon.ready());
  StreamPtr stream = adopt(zel_audio_open_g711_stream(1, nullptr));
  ASSERT_NE(stream, nullptr);
  FrameDecoder decoder(ZEL_AUDIO_CODEC_G711, 8000, 8);
  Pcm pcm;
  // 12 frames of 512 samples are 0.77 s at 8000 Hz, well within the two seconds of tone.
  for (int i = 0; i < 12; ++i) {
    FramePtr frame = pull(stream.get());
    ASSERT_NE(frame, nullptr) << i;
    EXPECT_EQ(frame->size, 512u);
    ASSERT_TRUE(decoder.decode(*frame, pcm));
  }
  EXPECT_NEAR(tone_amplitude(pcm.samples, 1000, 900, 8000), 12000 / 32768.0, 0.02);
}

// A missing device does not keep the daemon from starting; the error comes with the open. A
// missing input file, by contrast, ends the daemon at its start.
TEST(AlsaInput, AMissingDeviceRefusesTheOpen) {
  ZELAUDIO_NEED_NAMESPACE();
  Daemon daemon({"--fast", "--input=alsa:no_such_device"});
  ASSERT_TRUE(daemon.ready());
  GError *error = nullptr;
  EXPECT_EQ(adopt(zel_audio_open_g711_stream(1, &error)), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ZEL_AUDIO_ERROR_GENERIC);
  g_error_free(error);
}

}  // namespace
}  // namespace zelaudio::mediad::test
