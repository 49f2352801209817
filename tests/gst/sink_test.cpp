// zelaudiosink through real alsa-lib, on the output tests' ALSA sink that
// plays in real time (keeping every byte it played) or stalls, or fails on
// purpose; beside GStreamer's own alsasink on the same sink, which it is to
// match at the edges: position, latency, pause, seek and stop.
#include <alsa/asoundlib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

#include "gst_support.h"

namespace zelaudio::test {
namespace {

using std::chrono::milliseconds;

class SinkTest : public testing::Test {
 protected:
  void SetUp() override { require_plugin(); }

  void TearDown() override {
    g_unsetenv("ALSA_CONFIG_PATH");
    snd_config_update_free_global();
  }

  // An ALSA configuration of the test's own; the machine's files are left
  // out by dropping alsa.conf's hooks.
  void use_config(const std::string &definitions) {
    const std::string conf = (dir_ / "test.conf");
    std::ofstream(conf) << "!@hooks []\n" << definitions;
    g_setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf).c_str(), TRUE);
    snd_config_update_free_global();
  }

  // The test sink at `pcm`, keeping what it played in `file`; `speed` 1
  // plays in real time, 0 stalls.
  std::string test_sink(const char *pcm, const std::string &file, int speed) const {
    return std::string("pcm_type.testsink { lib \"") + TEST_SINK_PLUGIN + "\" }\n" + "pcm." + pcm +
           " { type testsink file \"" + file + "\" speed " + std::to_string(speed) + " }\n";
  }

  TempFolder dir_;
};

struct PlayCase {
  const char *name;
  int device;
  int rate;
  int channels;
};

class Play : public SinkTest, public testing::WithParamInterface<PlayCase> {};

// What a sink on a ring buffer plays: the source's bytes, in one piece,
// with at most silence before and after them (a device that is running
// is fed silence while no audio is there). GStreamer's audio sinks, ALSA's
// own too, may align the first buffer one PCM frame late and lose that
// frame; nothing else may be missing.
::testing::AssertionResult played_exactly(const std::vector<std::uint8_t> &played,
                                          const std::vector<std::uint8_t> &expected,
                                          std::size_t frame_bytes) {
  for (const std::size_t skipped : {std::size_t(0), frame_bytes}) {
    const auto source = expected.begin() + long(skipped);
    const auto found = std::search(played.begin(), played.end(), source, expected.end());
    if (found == played.end()) continue;
    const auto silent = [](std::uint8_t b) { return b == 0; };
    if (!std::all_of(played.begin(), found, silent))
      return ::testing::AssertionFailure() << "more than silence before the source's bytes";
    if (!std::all_of(found + (expected.end() - source), played.end(), silent))
      return ::testing::AssertionFailure() << "more than silence after the source's bytes";
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the source's " << expected.size() << " bytes are not in the " << played.size()
         << " played in one piece";
}

// The device gets exactly the bytes audiotestsrc made, all of them played
// out by EOS.
TEST_P(Play, PutsExactlyTheSourcesBytesIntoTheDevice) {
  const PlayCase &c = GetParam();
  const std::string played = (dir_ / "played.raw"), made = (dir_ / "made.raw");
  use_config(test_sink("!default", played, 1) + "pcm.audiosink0 { type testsink file \"" + played +
             "\" speed 1 }\n");
  const std::string source =
      "audiotestsrc num-buffers=12 samplesperbuffer=1000 wave=sine ! "
      "audio/x-raw,format=S16LE,layout=interleaved,rate=" +
      std::to_string(c.rate) + ",channels=" + std::to_string(c.channels);

  ElementPtr reference = launch(source + " ! filesink location=" + made);
  ASSERT_TRUE(reference);
  ASSERT_EQ(run_to_end(reference.get(), milliseconds(10000)), nullptr);
  ElementPtr pipeline = launch(source + " ! zelaudiosink device=" + std::to_string(c.device));
  ASSERT_TRUE(pipeline);
  auto error = run_to_end(pipeline.get(), milliseconds(10000));
  ASSERT_EQ(error, nullptr) << error->message << "\n" << error->debug;

  const auto expected = read_bytes(made);
  EXPECT_EQ(expected.size(), 12u * 1000 * 2 * c.channels);
  EXPECT_TRUE(played_exactly(read_bytes(played), expected, 2 * std::size_t(c.channels)));
}

INSTANTIATE_TEST_SUITE_P(Table, Play,
                         testing::Values(PlayCase{"default_mono_16000", -1, 16000, 1},
                                         PlayCase{"default_stereo_48000", -1, 48000, 2},
                                         PlayCase{"sink0_mono_8000", 0, 8000, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// The buffers are played at their time on the pipeline's clock.
TEST_F(SinkTest, KeepsToTheClock) {
  use_config(test_sink("!default", (dir_ / "played.raw"), 1) + "pcm.audiosink0 { type null }\n");
  ElementPtr pipeline = launch(
      "audiotestsrc num-buffers=25 samplesperbuffer=640 ! "
      "audio/x-raw,format=S16LE,rate=16000,channels=1 ! zelaudiosink");
  ASSERT_TRUE(pipeline);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(run_to_end(pipeline.get(), milliseconds(10000)), nullptr);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, milliseconds(900)) << "one second of audio played faster than the clock";
}

struct FailCase {
  const char *name;
  const char *config;  // options of the test sink at sink 0
  int device;
  const char *gst_message;
  const char *library_message;
};

class Failure : public SinkTest, public testing::WithParamInterface<FailCase> {};

TEST_P(Failure, PostsTheLibrarysMessage) {
  const FailCase &c = GetParam();
  use_config(std::string("pcm_type.testsink { lib \"") + TEST_SINK_PLUGIN + "\" }\n" +
             "pcm.audiosink0 { type testsink file \"" + (dir_ / "played.raw") + "\" log \"" +
             (dir_ / "events") + "\" " + c.config + " }\n");
  ElementPtr pipeline = launch(
      "audiotestsrc num-buffers=20 ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! "
      "zelaudiosink name=sink device=" +
      std::to_string(c.device));
  ASSERT_TRUE(pipeline);
  auto error = run_to_end(pipeline.get(), milliseconds(10000));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->source, "sink");
  EXPECT_NE(error->message.find(c.gst_message), std::string::npos) << error->message;
  EXPECT_NE(error->debug.find(c.library_message), std::string::npos) << error->debug;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Failure,
    testing::Values(FailCase{"no_such_sink", "", 3, "Could not open the audio output",
                             "Playback open error: "},
                    FailCase{"write_error", "fault \"io_error\" fault_at 1000", 0,
                             "Could not write to the audio output", "Playback write error: "}),
    [](const auto &info) { return std::string(info.param.name); });

struct EdgeCase {
  const char *name;
  const char *sink;  // at the test sink "audiosink0"
};

class Edges : public SinkTest, public testing::WithParamInterface<EdgeCase> {
 protected:
  static constexpr int kRate = 16000;

  // A pipeline into the sink on the test sink, playing in real time or
  // stalled, the played bytes kept in played_.
  ElementPtr start(const char *source, int speed) {
    use_config(test_sink("audiosink0", played_, speed));
    ElementPtr pipeline =
        launch(std::string(source) + " ! audio/x-raw,format=S16LE,layout=interleaved,rate=" +
               std::to_string(kRate) + ",channels=1 ! " + GetParam().sink + " name=sink");
    return pipeline;
  }

  // Seconds of the source's audio the device has played, after the
  // silence it may have been given to start; a position query asks the
  // device, which brings the file up to date.
  double played_seconds() const {
    const std::vector<std::int16_t> played = read_samples(played_);
    const auto first = std::find_if(played.begin(), played.end(), [](std::int16_t v) { return v; });
    return double(played.end() - first) / kRate;
  }

  static double position_seconds(GstElement *pipeline) {
    gint64 position = -1;
    if (!gst_element_query_position(pipeline, GST_FORMAT_TIME, &position)) return -1;
    return double(position) / GST_SECOND;
  }

  const std::string played_ = dir_ / "played.raw";
};

// The position is what the device has played, within 20 ms, over a few
// seconds of real-time playback.
TEST_P(Edges, PositionIsWhatTheDeviceHasPlayed) {
  ElementPtr pipeline = start("audiotestsrc", 1);
  ASSERT_TRUE(pipeline);
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  double worst = 0, widest = 0;
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(milliseconds(250));
    // What the device had played when the position was asked lies between
    // what it had played before and after (the file keeps up with each
    // question to the device): the position is to lie there too.
    const double before = played_seconds();
    const double position = position_seconds(pipeline.get());
    const double after = played_seconds();
    ASSERT_GE(position, 0) << "no position";
    worst = std::max({worst, before - position, position - after});
    widest = std::max(widest, after - before);
  }
  EXPECT_EQ(wait_for_error(pipeline.get(), milliseconds(0)), nullptr);
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  RecordProperty("position_error_us", int(worst * 1e6));
  RecordProperty("played_between_questions_us", int(widest * 1e6));
  EXPECT_LT(worst, 0.020) << "position and what was heard differ by " << worst * 1000 << " ms";
}

// In a live pipeline a sample is heard the latency after its time: the
// latency query covers the ring buffer and what the device holds.
TEST_P(Edges, LatencyIsWhenTheAudioIsHeard) {
  ElementPtr pipeline = start("audiotestsrc is-live=true samplesperbuffer=160", 1);
  ASSERT_TRUE(pipeline);
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::this_thread::sleep_for(milliseconds(2500));

  GstQuery *query = gst_query_new_latency();
  ASSERT_TRUE(gst_element_query(pipeline.get(), query));
  gboolean live = FALSE;
  GstClockTime min = 0, max = 0;
  gst_query_parse_latency(query, &live, &min, &max);
  gst_query_unref(query);
  // Now in running time, and the source's audio heard by now: between
  // what the device had played before and after (asking for the position
  // brings its file up to date), which a slow machine may set apart.
  GstClock *clock = gst_element_get_clock(pipeline.get());
  ASSERT_NE(clock, nullptr);
  const double before = played_seconds();
  const double now =
      double(gst_clock_get_time(clock) - gst_element_get_base_time(pipeline.get())) / GST_SECOND;
  position_seconds(pipeline.get());
  const double after = played_seconds();
  gst_object_unref(clock);
  EXPECT_EQ(wait_for_error(pipeline.get(), milliseconds(0)), nullptr);
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);

  EXPECT_TRUE(live);
  // How long after its time the last sample heard was heard.
  const double latency = double(min) / GST_SECOND;
  RecordProperty("latency_us", int(min / GST_USECOND));
  RecordProperty("heard_late_us", int((now - after) * 1e6));
  EXPECT_GE(latency + 0.030, now - after) << "heard " << (now - after) * 1000 << " ms late";
  EXPECT_LE(latency - 0.030, now - before) << "heard " << (now - before) * 1000 << " ms late";
  RecordProperty("heard_late_at_most_us", int((now - before) * 1e6));
}

// PAUSED and NULL take effect within 50 ms: the device plays nothing more.
TEST_P(Edges, PauseAndStopAreAtOnce) {
  for (const GstState target : {GST_STATE_PAUSED, GST_STATE_NULL}) {
    ElementPtr pipeline = start("audiotestsrc", 1);
    ASSERT_TRUE(pipeline);
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    std::this_thread::sleep_for(milliseconds(1200));
    ASSERT_GE(position_seconds(pipeline.get()), 0.5) << "not playing";
    const auto before = std::chrono::steady_clock::now();
    gst_element_set_state(pipeline.get(), target);
    const auto took = std::chrono::steady_clock::now() - before;
    if (took < milliseconds(50)) std::this_thread::sleep_for(milliseconds(50) - took);
    const double at_50ms = played_seconds();
    std::this_thread::sleep_for(milliseconds(400));
    // A device still playing shows it at the next question.
    position_seconds(pipeline.get());
    const double later = played_seconds();
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    RecordProperty(std::string("to_") + gst_element_state_get_name(target) + "_us",
                   int(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    EXPECT_LT(took, milliseconds(50)) << gst_element_state_get_name(target);
    EXPECT_EQ(later, at_50ms) << "played on after " << gst_element_state_get_name(target);
  }
}

// A flushing seek drops what the device holds: after it, only audio from
// the new position is heard, within 50 ms.
TEST_P(Edges, FlushingSeekPlaysNothingOld) {
  // A ramp that tells where each sample came from: sample n is n / 4.
  const std::string ramp = dir_ / "ramp.raw";
  {
    std::vector<std::int16_t> samples(kRate * 6);
    for (std::size_t n = 0; n < samples.size(); ++n) samples[n] = std::int16_t(n / 4 + 1);
    std::ofstream(ramp, std::ios::binary)
        .write(reinterpret_cast<const char *>(samples.data()), long(samples.size() * 2));
  }
  ElementPtr pipeline = start(
      ("filesrc location=" + ramp + " ! rawaudioparse format=pcm pcm-format=s16le sample-rate=" +
       std::to_string(kRate) + " num-channels=1")
          .c_str(),
      1);
  ASSERT_TRUE(pipeline);
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::this_thread::sleep_for(milliseconds(1200));
  ASSERT_TRUE(gst_element_seek_simple(pipeline.get(), GST_FORMAT_TIME,
                                      GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                      4 * GST_SECOND));
  const std::size_t at_seek = read_bytes(played_).size() / 2;
  std::this_thread::sleep_for(milliseconds(800));
  position_seconds(pipeline.get());
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);

  const std::vector<std::int16_t> played = read_samples(played_);
  ASSERT_GT(played.size(), at_seek + kRate / 4) << "nothing played after the seek";
  // From 50 ms after the seek on: silence, or samples from 4 s on.
  const std::int16_t first_new = std::int16_t(4 * kRate / 4 + 1);
  std::size_t old = 0;
  for (std::size_t i = at_seek + kRate / 20; i < played.size(); ++i)
    if (played[i] != 0 && played[i] < first_new) ++old;
  EXPECT_EQ(old, 0u) << "samples from before the seek played after it";
}

// On a device that stops taking audio, state changes still return at once.
TEST_P(Edges, StateChangesReturnOnAStalledDevice) {
  for (const GstState target : {GST_STATE_PAUSED, GST_STATE_READY, GST_STATE_NULL}) {
    ElementPtr pipeline = start("audiotestsrc", 0);
    ASSERT_TRUE(pipeline);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    std::this_thread::sleep_for(milliseconds(700));
    const auto before = std::chrono::steady_clock::now();
    gst_element_set_state(pipeline.get(), target);
    const auto took = std::chrono::steady_clock::now() - before;
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    RecordProperty(std::string("stalled_to_") + gst_element_state_get_name(target) + "_us",
                   int(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    EXPECT_LT(took, milliseconds(500)) << gst_element_state_get_name(target);
  }
}

INSTANTIATE_TEST_SUITE_P(BesideAlsasink, Edges,
                         testing::Values(EdgeCase{"zelaudiosink", "zelaudiosink device=0"},
                                         EdgeCase{"alsasink", "alsasink device=audiosink0"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The device cannot pause: a pause stops it, and what it held is played
// after the pause, before what came next. On a ramp that tells each sample
// from the next, what the device played says where the stream is.
class Pause : public SinkTest {
 protected:
  static constexpr int kRate = 16000;
  static constexpr int kSeconds = 4;

  // Sample n of the ramp is n + 1, as 16 bits: never silence.
  static std::int16_t ramp_value(std::size_t n) { return std::int16_t(std::uint16_t(n + 1)); }
  static std::size_t ramp_index(std::int16_t value) { return std::uint16_t(value) - 1u; }

  // The ramp into the sink on the test sink, playing in real time or stalled.
  ElementPtr start(int speed) {
    const std::string ramp = dir_ / "ramp.raw";
    {
      std::vector<std::int16_t> samples(kRate * kSeconds);
      for (std::size_t n = 0; n < samples.size(); ++n) samples[n] = ramp_value(n);
      std::ofstream(ramp, std::ios::binary)
          .write(reinterpret_cast<const char *>(samples.data()), long(samples.size() * 2));
    }
    use_config(test_sink("audiosink0", played_, speed));
    return launch("filesrc location=" + ramp +
                  " ! rawaudioparse format=pcm pcm-format=s16le sample-rate=" +
                  std::to_string(kRate) + " num-channels=1 ! zelaudiosink device=0");
  }

  // Seconds of the ramp heard so far: up to the last sample played.
  double played_seconds() const {
    const std::vector<std::int16_t> played = read_samples(played_);
    const auto last =
        std::find_if(played.rbegin(), played.rend(), [](std::int16_t v) { return v; });
    return last == played.rend() ? 0 : double(ramp_index(*last) + 1) / kRate;
  }

  // How far the position is from what the device had played when it was
  // asked: between what it had played before and after the question (the
  // test sink's file keeps up with each question to the device).
  double position_error(GstElement *pipeline) const {
    const double before = played_seconds();
    gint64 position = -1;
    if (!gst_element_query_position(pipeline, GST_FORMAT_TIME, &position)) return 1e9;
    const double after = played_seconds(), at = double(position) / GST_SECOND;
    return std::max({0.0, before - at, at - after});
  }

  const std::string played_ = dir_ / "played.raw";
};

// Every sample of the ramp is heard, in order, around a pause; the
// position is what the device has played before, during and after it.
struct PauseCase {
  const char *name;
  int after_ms;  // of playing
};

class PauseAt : public Pause, public testing::WithParamInterface<PauseCase> {};

TEST_P(PauseAt, KeepsWhatTheDeviceHeld) {
  ElementPtr pipeline = start(1);
  ASSERT_TRUE(pipeline);
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_NE(gst_element_get_state(pipeline.get(), nullptr, nullptr, 5 * GST_SECOND),
            GST_STATE_CHANGE_FAILURE);
  double worst = 0;
  std::this_thread::sleep_for(milliseconds(GetParam().after_ms));
  worst = std::max(worst, position_error(pipeline.get()));
  gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(milliseconds(300));
    worst = std::max(worst, position_error(pipeline.get()));
  }
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(milliseconds(250));
    worst = std::max(worst, position_error(pipeline.get()));
  }
  GstBus *bus = gst_element_get_bus(pipeline.get());
  GstMessage *end = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  ASSERT_NE(end, nullptr) << "no EOS";
  EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
  gst_message_unref(end);
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  RecordProperty("position_error_us", int(worst * 1e6));
  EXPECT_LT(worst, 0.020) << "position and what was heard differ by " << worst * 1000 << " ms";

  // Silence aside, the ramp as it was made, but that its first sample may
  // be lost to the first buffer's alignment, and that what the device
  // played between the pause's question and its drop may be heard twice:
  // a device plays on, whatever the load on the machine.
  std::vector<std::int16_t> heard = read_samples(played_);
  heard.erase(std::remove(heard.begin(), heard.end(), 0), heard.end());
  ASSERT_FALSE(heard.empty());
  EXPECT_LE(ramp_index(heard.front()), 1u);
  std::size_t lost = 0, twice = 0, steps_back = 0;
  for (std::size_t i = 1; i < heard.size(); ++i) {
    const std::size_t was = ramp_index(heard[i - 1]), is = ramp_index(heard[i]);
    if (is > was) {
      lost += is - was - 1;
    } else {
      twice += was - is + 1;
      ++steps_back;
    }
  }
  EXPECT_EQ(lost, 0u) << "samples lost";
  EXPECT_LE(steps_back, 1u) << "heard out of order";
  EXPECT_LE(twice, std::size_t(kRate / 1000)) << "more than 1 ms heard twice";
  EXPECT_EQ(ramp_index(heard.back()), std::size_t(kRate * kSeconds - 1)) << "the end not heard";
  RecordProperty("heard_twice_samples", int(twice));
}

// While the device fills (it starts once it holds half a second, and
// plays down to what it is kept at), and once it plays evenly.
INSTANTIATE_TEST_SUITE_P(Table, PauseAt,
                         testing::Values(PauseCase{"while_filling", 60},
                                         PauseCase{"while_draining", 300},
                                         PauseCase{"while_playing", 1200}),
                         [](const auto &info) { return std::string(info.param.name); });

// A flushing seek while paused throws away what the pause kept: after it,
// only audio from the new position is heard.
TEST_F(Pause, SeekWhilePausedPlaysNothingOld) {
  ElementPtr pipeline = start(1);
  ASSERT_TRUE(pipeline);
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::this_thread::sleep_for(milliseconds(1200));
  gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
  ASSERT_NE(gst_element_get_state(pipeline.get(), nullptr, nullptr, 5 * GST_SECOND),
            GST_STATE_CHANGE_FAILURE);
  const std::size_t at_pause = read_samples(played_).size();
  ASSERT_TRUE(gst_element_seek_simple(pipeline.get(), GST_FORMAT_TIME,
                                      GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                      3 * GST_SECOND));
  ASSERT_NE(gst_element_get_state(pipeline.get(), nullptr, nullptr, 5 * GST_SECOND),
            GST_STATE_CHANGE_FAILURE);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  std::this_thread::sleep_for(milliseconds(700));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);

  const std::vector<std::int16_t> played = read_samples(played_);
  ASSERT_GT(played.size(), at_pause + kRate / 4) << "nothing played after the seek";
  std::size_t old = 0;
  for (std::size_t i = at_pause; i < played.size(); ++i)
    if (played[i] != 0 && ramp_index(played[i]) < std::size_t(3 * kRate)) ++old;
  EXPECT_EQ(old, 0u) << "samples from before the seek played after it";
}

// On a stalled device a pause, a resume and a stop each return at once.
TEST_F(Pause, StateChangesReturnOnAStalledDevice) {
  ElementPtr pipeline = start(0);
  ASSERT_TRUE(pipeline);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  std::this_thread::sleep_for(milliseconds(700));
  for (const GstState target : {GST_STATE_PAUSED, GST_STATE_PLAYING, GST_STATE_NULL}) {
    const auto before = std::chrono::steady_clock::now();
    gst_element_set_state(pipeline.get(), target);
    const auto took = std::chrono::steady_clock::now() - before;
    RecordProperty(std::string("stalled_to_") + gst_element_state_get_name(target) + "_us",
                   int(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    EXPECT_LT(took, milliseconds(500)) << gst_element_state_get_name(target);
    std::this_thread::sleep_for(milliseconds(300));
  }
}

}  // namespace
}  // namespace zelaudio::test
