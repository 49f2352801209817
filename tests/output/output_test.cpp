// PCM playback through the shared library into real alsa-lib. Each test
// writes its own ALSA configuration: the sinks are ALSA's file plugin over the
// null device, or the test sink plugin (test_sink.cpp) where a sink has to
// play in real time, stall or fail. The tests read back the bytes each sink
// received.
#include <gtest/gtest.h>
#include <zelaudio.h>

extern "C" {
#include <alsa/asoundlib.h>
}

#include <glib/gstdio.h>

#include "alsa_config.h"
#include "channel_value.h"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using zelaudio::test::AlsaConfigTest;
using zelaudio::test::Bytes;

constexpr gint kRate = 48000;

struct OutputCloser {
  void operator()(ZELAudioOutput *output) const { zel_audio_output_close_pcm_16(output, nullptr); }
};
using OutputPtr = std::unique_ptr<ZELAudioOutput, OutputCloser>;

// A GError location that frees what it holds.
class Error {
 public:
  Error() = default;
  Error(const Error &) = delete;
  Error &operator=(const Error &) = delete;
  ~Error() { g_clear_error(&error_); }
  GError **out() {
    g_clear_error(&error_);
    return &error_;
  }
  const GError *get() const { return error_; }

 private:
  GError *error_ = nullptr;
};

void expect_error(const Error &error, gint code, const std::string &message) {
  ASSERT_NE(error.get(), nullptr);
  EXPECT_EQ(error.get()->domain, ZEL_AUDIO_ERROR);
  EXPECT_EQ(error.get()->code, code);
  EXPECT_EQ(error.get()->message, message);
}

std::string alsa_text(int alsa_error) {
  return snd_strerror(alsa_error);
}

// S16LE samples that count up from seed, so a lost, repeated or shifted
// sample changes the bytes.
Bytes pcm_pattern(gsize bytes, guint16 seed) {
  Bytes pcm(bytes);
  for (gsize i = 0; i < bytes; ++i) {
    const auto sample = static_cast<guint16>(seed + 31 * (i / 2));
    pcm[i] = static_cast<std::uint8_t>(i % 2 == 0 ? sample & 0xff : sample >> 8);
  }
  return pcm;
}

gsize bytes_for(gint rate, ZELAudioChannelCapability capability, gint milliseconds) {
  return static_cast<gsize>(rate) / 1000 * milliseconds * 2 * (capability + 1);
}

// A frame over part of the caller's buffer; the frame never releases it.
ZELAudioFrame frame_over(const Bytes &pcm, gsize offset, gsize size) {
  return ZELAudioFrame{size, 0, const_cast<std::uint8_t *>(pcm.data()) + offset, nullptr};
}

// Plays pcm in frames of frame_bytes (the last one may be shorter).
void play_in_frames(ZELAudioOutput *output, const Bytes &pcm, gsize frame_bytes) {
  for (gsize offset = 0; offset < pcm.size(); offset += frame_bytes) {
    ZELAudioFrame frame = frame_over(pcm, offset, std::min(frame_bytes, pcm.size() - offset));
    Error error;
    ASSERT_TRUE(zel_audio_output_play_pcm_16(output, &frame, error.out()))
        << "at byte " << offset << ": " << error.get()->message;
  }
}

void close_output(OutputPtr output) {
  Error error;
  EXPECT_TRUE(zel_audio_output_close_pcm_16(output.release(), error.out())) << error.get()->message;
}

// "default" and sink 0 are file plugins writing default.raw and sink0.raw.
class Playback : public AlsaConfigTest {
 protected:
  void SetUp() override {
    AlsaConfigTest::SetUp();
    use_config(file_sink("!default", "default.raw") + file_sink("audiosink0", "sink0.raw"));
  }

  static OutputPtr open(gint device, gint rate, ZELAudioChannelCapability capability) {
    Error error;
    OutputPtr output(zel_audio_open_output_pcm_16(device, rate, capability, error.out()));
    EXPECT_NE(output, nullptr) << error.get()->message;
    return output;
  }
};

struct RoutingCase {
  gint device;
  const char *file;
  const char *untouched;
};

class DeviceRouting : public Playback, public testing::WithParamInterface<RoutingCase> {};

TEST_P(DeviceRouting, AudioReachesTheNamedDeviceOnly) {
  const Bytes pcm = pcm_pattern(bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 64), 7);
  OutputPtr output = open(GetParam().device, kRate, ZEL_AUDIO_CHANNEL_MONO);
  ASSERT_NE(output, nullptr);
  play_in_frames(output.get(), pcm, pcm.size());
  close_output(std::move(output));
  EXPECT_EQ(read(GetParam().file), pcm);
  const auto untouched = read(GetParam().untouched);
  EXPECT_TRUE(!untouched || untouched->empty());
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceRouting,
                         testing::Values(RoutingCase{-1, "default.raw", "sink0.raw"},
                                         RoutingCase{-5, "default.raw", "sink0.raw"},
                                         RoutingCase{0, "sink0.raw", "default.raw"}));

struct WholeFramesCase {
  ZELAudioChannelCapability capability;
  gsize frame_size;
  gsize played;
};

class WholePcmFrames : public Playback, public testing::WithParamInterface<WholeFramesCase> {};

// A trailing partial PCM frame (less than one sample per channel) is dropped.
TEST_P(WholePcmFrames, OnlyCompletePcmFramesArePlayed) {
  const Bytes pcm = pcm_pattern(GetParam().frame_size, 3);
  OutputPtr output = open(0, kRate, GetParam().capability);
  ASSERT_NE(output, nullptr);
  play_in_frames(output.get(), pcm, pcm.size());
  close_output(std::move(output));
  EXPECT_EQ(read("sink0.raw"), Bytes(pcm.begin(), pcm.begin() + GetParam().played));
}

INSTANTIATE_TEST_SUITE_P(Sizes, WholePcmFrames,
                         testing::Values(WholeFramesCase{ZEL_AUDIO_CHANNEL_MONO, 101, 100},
                                         WholeFramesCase{ZEL_AUDIO_CHANNEL_MONO, 1, 0},
                                         WholeFramesCase{ZEL_AUDIO_CHANNEL_STEREO, 100, 100},
                                         WholeFramesCase{ZEL_AUDIO_CHANNEL_STEREO, 103, 100}));

struct LongCase {
  gint device;
  gint rate;
  ZELAudioChannelCapability capability;
  gint frame_ms;  // the whole buffer in one frame when 0
  gint seconds;
};

class LongPlayback : public Playback, public testing::WithParamInterface<LongCase> {};

// Several seconds of audio, more than the device buffers, reach the file
// complete and in order once the output is closed.
TEST_P(LongPlayback, EveryByteReachesTheDevice) {
  const LongCase &c = GetParam();
  const Bytes pcm = pcm_pattern(bytes_for(c.rate, c.capability, 1000 * c.seconds), 11);
  const gsize frame_bytes =
      c.frame_ms > 0 ? bytes_for(c.rate, c.capability, c.frame_ms) : pcm.size();
  OutputPtr output = open(c.device, c.rate, c.capability);
  ASSERT_NE(output, nullptr);
  play_in_frames(output.get(), pcm, frame_bytes);
  close_output(std::move(output));
  const auto played = read(c.device < 0 ? "default.raw" : "sink0.raw");
  ASSERT_TRUE(played.has_value());
  EXPECT_EQ(played->size(), pcm.size());
  EXPECT_TRUE(*played == pcm) << "the played bytes differ from the frames";
}

INSTANTIATE_TEST_SUITE_P(Streams, LongPlayback,
                         testing::Values(LongCase{-1, 48000, ZEL_AUDIO_CHANNEL_MONO, 64, 3},
                                         LongCase{0, 16000, ZEL_AUDIO_CHANNEL_STEREO, 64, 3},
                                         LongCase{0, 8000, ZEL_AUDIO_CHANNEL_MONO, 20, 2},
                                         LongCase{0, 32000, ZEL_AUDIO_CHANNEL_MONO, 0, 2}));

TEST_F(Playback, EmptyFramePlaysNothing) {
  OutputPtr output = open(0, kRate, ZEL_AUDIO_CHANNEL_MONO);
  ASSERT_NE(output, nullptr);
  std::unique_ptr<ZELAudioFrame, decltype(&zel_audio_frame_free)> frame(zel_audio_frame_new(),
                                                                        zel_audio_frame_free);
  Error error;
  EXPECT_TRUE(zel_audio_output_play_pcm_16(output.get(), frame.get(), error.out()));
  EXPECT_EQ(error.get(), nullptr);
  close_output(std::move(output));
  EXPECT_EQ(read("sink0.raw"), Bytes{});
}

// The sample rate is refused before a device is used: the file plugin
// creates its file once it is configured, and plug would accept any rate.
TEST_F(Playback, UnsupportedSampleRateOpensNoDevice) {
  for (const gint rate : {44100, 0, -48000, 96000}) {
    Error error;
    EXPECT_EQ(zel_audio_open_output_pcm_16(-1, rate, ZEL_AUDIO_CHANNEL_MONO, error.out()), nullptr);
    expect_error(error, ZEL_AUDIO_ERROR_SAMPLERATE_NOT_SUPPORTED,
                 "Wrong samplerate: " + std::to_string(rate) + " for codec: raw\n");
  }
  EXPECT_FALSE(read("default.raw").has_value());
}

TEST_F(Playback, UndefinedSinkReportsAlsaOpenError) {
  snd_pcm_t *pcm = nullptr;
  const int expected = snd_pcm_open(&pcm, "plug:audiosink7", SND_PCM_STREAM_PLAYBACK, 0);
  ASSERT_LT(expected, 0);
  Error error;
  testing::internal::CaptureStderr();
  EXPECT_EQ(zel_audio_open_output_pcm_16(7, kRate, ZEL_AUDIO_CHANNEL_MONO, error.out()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the library must print nothing";
  expect_error(
      error, ZEL_AUDIO_ERROR_PLAYBACK,
      "Playback open error: " + alsa_text(expected) + " " + std::to_string(expected) + "\n");
}

class RefusedChannels : public Playback, public testing::WithParamInterface<gint> {};

// Capability + 1 is 0, negative or beyond any device: ALSA refuses it and
// nothing overflows on the way there.
TEST_P(RefusedChannels, ReportSetParamsError) {
  Error error;
  EXPECT_EQ(open_output_with_channel_value(0, kRate, GetParam(), error.out()), nullptr);
  expect_error(error, ZEL_AUDIO_ERROR_PLAYBACK,
               "Playback set params error: " + alsa_text(-EINVAL) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Capabilities, RefusedChannels, testing::Values(-1, G_MININT, G_MAXINT));

// "default" names a device that does not exist.
class BrokenDefault : public AlsaConfigTest {
 protected:
  void SetUp() override {
    AlsaConfigTest::SetUp();
    use_config("pcm.!default { type plug slave.pcm \"undefined_device\" }\n");
  }
};

TEST_F(BrokenDefault, SampleRateIsTestedBeforeTheDevice) {
  Error error;
  EXPECT_EQ(zel_audio_open_output_pcm_16(-1, kRate, ZEL_AUDIO_CHANNEL_MONO, error.out()), nullptr);
  ASSERT_NE(error.get(), nullptr);
  EXPECT_EQ(error.get()->code, ZEL_AUDIO_ERROR_PLAYBACK) << "the default device must be broken";
  EXPECT_EQ(zel_audio_open_output_pcm_16(-1, 44100, ZEL_AUDIO_CHANNEL_MONO, error.out()), nullptr);
  expect_error(error, ZEL_AUDIO_ERROR_SAMPLERATE_NOT_SUPPORTED,
               "Wrong samplerate: 44100 for codec: raw\n");
}

// Sink 0 is the test sink plugin; played.raw holds what it played, events
// what happened to it.
class TestSink : public AlsaConfigTest {
 protected:
  void use_sink(const std::string &options) {
    use_config(std::string("pcm_type.testsink { lib \"") + TEST_SINK_PLUGIN + "\" }\n" +
               "pcm.audiosink0 { type testsink file \"" + path("played.raw") + "\" log \"" +
               path("events") + "\" " + options + " }\n");
  }

  static OutputPtr open_sink() {
    Error error;
    OutputPtr output(zel_audio_open_output_pcm_16(0, kRate, ZEL_AUDIO_CHANNEL_MONO, error.out()));
    EXPECT_NE(output, nullptr) << error.get()->message;
    return output;
  }

  int count_events(const std::string &event) const {
    std::ifstream in(path("events"));
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == event;
    return count;
  }
};

// An underrun on every attempt: recovery succeeds each time, but the call
// gives up after a bounded number of attempts.
TEST_F(TestSink, PersistentUnderrunFailsAfterBoundedRetries) {
  use_sink("fault \"xrun_always\"");
  const Bytes pcm = pcm_pattern(bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 64), 5);
  OutputPtr output = open_sink();
  ASSERT_NE(output, nullptr);
  ZELAudioFrame frame = frame_over(pcm, 0, pcm.size());
  Error error;
  EXPECT_FALSE(zel_audio_output_play_pcm_16(output.get(), &frame, error.out()));
  expect_error(error, ZEL_AUDIO_ERROR_PLAYBACK,
               "Playback write error: " + alsa_text(-EPIPE) + "\n");
  EXPECT_GT(count_events("xrun"), 1) << "the call must retry after a recovered underrun";
  close_output(std::move(output));
}

// An error that recovery cannot clear fails the call; what the sink took
// before it stays played.
TEST_F(TestSink, UnrecoverableErrorFailsTheCall) {
  use_sink("fault \"io_error\" fault_at 1000");
  const Bytes pcm = pcm_pattern(bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 64), 5);
  OutputPtr output = open_sink();
  ASSERT_NE(output, nullptr);
  ZELAudioFrame frame = frame_over(pcm, 0, pcm.size());
  Error error;
  EXPECT_FALSE(zel_audio_output_play_pcm_16(output.get(), &frame, error.out()));
  expect_error(error, ZEL_AUDIO_ERROR_PLAYBACK, "Playback write error: " + alsa_text(-EIO) + "\n");
  close_output(std::move(output));
  EXPECT_EQ(read("played.raw"), Bytes(pcm.begin(), pcm.begin() + 1000 * 2));
}

// Sinks that interrupt or delay playback, where still every byte of the
// frames is played exactly once, in 64 ms frames.
struct EveryByteCase {
  const char *name;
  const char *sink;   // the test sink's options
  int milliseconds;   // of audio played
  unsigned seed;      // of its pattern
  const char *event;  // what happened to the sink once
  const char *lost;   // what a difference would mean
};

class EveryBytePlayed : public TestSink, public testing::WithParamInterface<EveryByteCase> {};

TEST_P(EveryBytePlayed, OnceAndInOrder) {
  const EveryByteCase &c = GetParam();
  use_sink(c.sink);
  const Bytes pcm = pcm_pattern(bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, c.milliseconds), c.seed);
  OutputPtr output = open_sink();
  ASSERT_NE(output, nullptr);
  play_in_frames(output.get(), pcm, bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 64));
  close_output(std::move(output));
  EXPECT_EQ(count_events(c.event), 1);
  EXPECT_TRUE(read("played.raw") == pcm) << c.lost;
}

INSTANTIATE_TEST_SUITE_P(TestSink, EveryBytePlayed,
                         testing::Values(
                             // The sink takes part of a frame and then underruns: the call goes on
                             // with the part it did not take, so nothing is lost or played twice.
                             EveryByteCase{"RecoveredUnderrunPlaysTheRestOfTheFrame",
                                           "fault \"xrun_once\" fault_at 4000", 64 * 4, 5, "xrun",
                                           "the played bytes differ from the frames"},
                             // A sink that plays in real time still holds most of the audio when
                             // the last play call returns; closing lets it finish.
                             EveryByteCase{"CloseLetsTheSinkPlayWhatItAccepted", "speed 1", 320, 9,
                                           "close", "audio accepted before the close was lost"},
                             // The sink suspends mid-frame and resumes where it stopped a while
                             // later: the call waits for it and plays on.
                             EveryByteCase{"ResumedSinkPlaysOnWhereItStopped",
                                           "suspend_at 4000 resume_after 400", 64 * 6, 8, "resume",
                                           "audio was lost across the suspend"},
                             EveryByteCase{"ResumedRealTimeSinkPlaysOnWhereItStopped",
                                           "speed 1 suspend_at 20000 resume_after 300", 64 * 10, 12,
                                           "resume", "audio was lost across the suspend"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A sink that stops consuming cannot hold the close: it returns, reports the
// close's own result and releases the device.
TEST_F(TestSink, CloseOfStalledSinkReturns) {
  use_sink("speed 0");
  const Bytes pcm = pcm_pattern(bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 128), 9);
  OutputPtr output = open_sink();
  ASSERT_NE(output, nullptr);
  play_in_frames(output.get(), pcm, pcm.size());
  close_output(std::move(output));
  EXPECT_EQ(count_events("close"), 1);
  EXPECT_EQ(read("played.raw"), Bytes{});
}

TEST_F(TestSink, FailingCloseReportsWriteErrorAndReleasesTheDevice) {
  use_sink("fault \"close_error\"");
  OutputPtr output = open_sink();
  ASSERT_NE(output, nullptr);
  Error error;
  EXPECT_FALSE(zel_audio_output_close_pcm_16(output.release(), error.out()));
  expect_error(error, ZEL_AUDIO_ERROR_PLAYBACK, "Playback write error: " + alsa_text(-EIO) + "\n");
  EXPECT_EQ(count_events("close"), 1);
}

// Seconds of the calling thread's processor time, and of the clock.
double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

glong delay_of(ZELAudioOutput *output) {
  glong frames = -1;
  Error error;
  EXPECT_TRUE(zel_audio_output_get_delay_pcm_16(output, &frames, error.out()))
      << error.get()->message;
  return frames;
}

// A sink that stops taking audio ends the play call once it has taken
// nothing for as long as the frame lasts and a second; the call waits
// asleep meanwhile (alsa-lib's own wait on this sink spins).
TEST_F(TestSink, PlayCallOnStalledSinkTimesOutAsleep) {
  use_sink("speed 0");
  const Bytes pcm = pcm_pattern(bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 256), 3);
  OutputPtr output = open_sink();
  ASSERT_NE(output, nullptr);
  ZELAudioFrame frame = frame_over(pcm, 0, pcm.size());
  Error error;
  int played = 0;
  double cpu = 0;
  double wall = 0;
  for (; played < 40; ++played) {
    cpu = thread_cpu_seconds();
    wall = wall_seconds();
    if (!zel_audio_output_play_pcm_16(output.get(), &frame, error.out())) break;
  }
  cpu = thread_cpu_seconds() - cpu;
  wall = wall_seconds() - wall;
  ASSERT_LT(played, 40) << "the play calls never failed";
  EXPECT_GE(played, 1) << "the sink's buffer takes a frame before it stalls";
  expect_error(error, ZEL_AUDIO_ERROR_PLAYBACK,
               "Playback write error: " + alsa_text(-ETIMEDOUT) + "\n");
  EXPECT_GE(wall, 1.2) << "the call must allow the frame's time and a second";
  EXPECT_LT(cpu, 0.2 * wall) << "the call spun while it waited";
  close_output(std::move(output));
  EXPECT_EQ(count_events("close"), 1);
}

// A sink that suspends and never resumes ends the play call as a stalled
// sink does, once it has taken nothing for as long as the rest of the frame
// lasts and a second; the call waits asleep (alsa-lib's own recovery would
// wait for the resume for ever).
TEST_F(TestSink, PlayCallOnSuspendedSinkTimesOutAsleep) {
  use_sink("suspend_at 4800");
  const Bytes pcm = pcm_pattern(bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 256), 3);
  OutputPtr output = open_sink();
  ASSERT_NE(output, nullptr);
  ZELAudioFrame frame = frame_over(pcm, 0, pcm.size());
  Error error;
  const double cpu = thread_cpu_seconds();
  const double wall = wall_seconds();
  EXPECT_FALSE(zel_audio_output_play_pcm_16(output.get(), &frame, error.out()));
  const double took = wall_seconds() - wall;
  expect_error(error, ZEL_AUDIO_ERROR_PLAYBACK,
               "Playback write error: " + alsa_text(-ETIMEDOUT) + "\n");
  EXPECT_GE(took, 1.1) << "the call must allow the rest of the frame's time and a second";
  EXPECT_LT(took, 10.0);
  EXPECT_LT(thread_cpu_seconds() - cpu, 0.2 * took) << "the call spun while it waited";
  EXPECT_EQ(count_events("suspend"), 1);
  EXPECT_EQ(count_events("resume"), 0);
  close_output(std::move(output));
  EXPECT_EQ(count_events("close"), 1);
}

// A drop from another thread ends a play call that waits for a suspended
// sink at once, and the output plays on afresh.
TEST_F(TestSink, DropEndsAPlayCallWaitingForASuspendedSink) {
  use_sink("suspend_at 4800");
  const Bytes before = pcm_pattern(bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 2000), 6);
  const Bytes after = pcm_pattern(bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 320), 7);
  OutputPtr output = open_sink();
  ASSERT_NE(output, nullptr);
  ZELAudioOutput *shared = output.get();
  auto played = std::async(std::launch::async, [shared, &before] {
    ZELAudioFrame frame = frame_over(before, 0, before.size());
    return zel_audio_output_play_pcm_16(shared, &frame, nullptr);
  });
  for (int i = 0; i < 100 && count_events("suspend") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(played.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the call did not wait for the suspended sink";
  Error error;
  const double dropped_at = wall_seconds();
  EXPECT_TRUE(zel_audio_output_drop_pcm_16(shared, error.out())) << error.get()->message;
  ASSERT_EQ(played.wait_for(std::chrono::seconds(2)), std::future_status::ready)
      << "the waiting call did not return after the drop";
  EXPECT_LT(wall_seconds() - dropped_at, 1.0);
  EXPECT_TRUE(played.get());
  play_in_frames(shared, after, bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 64));
  close_output(std::move(output));
  Bytes expected(before.begin(), before.begin() + 4800 * 2);
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_TRUE(read("played.raw") == expected) << "audio after the drop was lost";
}

// The delay is what was written and not yet heard: on a stalled sink, all
// of it; after a drop, nothing.
TEST_F(TestSink, DelayCountsWhatIsQueuedUntilADrop) {
  use_sink("speed 0");
  OutputPtr output = open_sink();
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(delay_of(output.get()), 0);
  const Bytes pcm = pcm_pattern(bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 100), 4);
  glong written = 0;
  for (int i = 0; i < 3; ++i) {
    play_in_frames(output.get(), pcm, pcm.size());
    written += static_cast<glong>(pcm.size() / 2);
    EXPECT_EQ(delay_of(output.get()), written);
  }
  Error error;
  EXPECT_TRUE(zel_audio_output_drop_pcm_16(output.get(), error.out())) << error.get()->message;
  EXPECT_EQ(delay_of(output.get()), 0);
  close_output(std::move(output));
}

// A drop discards what the sink has not played, and the output plays on:
// the sink plays the audio written after the drop and nothing from before.
TEST_F(TestSink, DropDiscardsWhatIsQueuedAndTheOutputPlaysOn) {
  use_sink("speed 1");
  const Bytes before = pcm_pattern(bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 320), 1);
  const Bytes after = pcm_pattern(bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 640), 2);
  OutputPtr output = open_sink();
  ASSERT_NE(output, nullptr);
  play_in_frames(output.get(), before, bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 64));
  Error error;
  EXPECT_TRUE(zel_audio_output_drop_pcm_16(output.get(), error.out())) << error.get()->message;
  play_in_frames(output.get(), after, bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 64));
  close_output(std::move(output));
  EXPECT_TRUE(read("played.raw") == after) << "audio from before the drop was heard, or lost after";
}

// A play call blocked on a full, stalled sink returns at once, successfully,
// when another thread drops; meanwhile that thread's delay query answers.
TEST_F(TestSink, DropFromAnotherThreadEndsABlockedPlayCall) {
  use_sink("speed 0");
  const Bytes pcm = pcm_pattern(bytes_for(kRate, ZEL_AUDIO_CHANNEL_MONO, 2000), 6);
  OutputPtr output = open_sink();
  ASSERT_NE(output, nullptr);
  ZELAudioOutput *shared = output.get();
  auto played = std::async(std::launch::async, [shared, &pcm] {
    ZELAudioFrame frame = frame_over(pcm, 0, pcm.size());
    return zel_audio_output_play_pcm_16(shared, &frame, nullptr);
  });
  // The call has filled the sink's buffer and waits once the delay stops growing.
  glong queued = 0;
  for (glong last = -1; queued == 0 || queued != last;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    last = queued;
    queued = delay_of(shared);
  }
  EXPECT_GT(queued, 0);
  EXPECT_LT(queued, static_cast<glong>(pcm.size() / 2)) << "the sink took the whole frame";
  ASSERT_EQ(played.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  Error error;
  const double dropped_at = wall_seconds();
  EXPECT_TRUE(zel_audio_output_drop_pcm_16(shared, error.out())) << error.get()->message;
  ASSERT_EQ(played.wait_for(std::chrono::seconds(2)), std::future_status::ready)
      << "the blocked call did not return after the drop";
  EXPECT_LT(wall_seconds() - dropped_at, 1.0);
  EXPECT_TRUE(played.get());
  EXPECT_EQ(delay_of(shared), 0);
  close_output(std::move(output));
}

}  // namespace
