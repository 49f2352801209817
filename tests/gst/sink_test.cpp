// zelaudiosink through real alsa-lib: ALSA's file plugin over the null
// device keeps every byte the sink played; a sink plugin of the output
// tests fails on purpose.
#include <alsa/asoundlib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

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

  std::string file_sink(const char *pcm, const std::string &file) const {
    return std::string("pcm.") + pcm + " { type file slave.pcm \"null\" file \"" + file +
           "\" format \"raw\" }\n";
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

// The device gets exactly the bytes audiotestsrc made, all of them played
// out by EOS.
TEST_P(Play, PutsExactlyTheSourcesBytesIntoTheDevice) {
  const PlayCase &c = GetParam();
  const std::string played = (dir_ / "played.raw"), made = (dir_ / "made.raw");
  use_config(file_sink("!default", played) + file_sink("audiosink0", played));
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
  EXPECT_TRUE(read_bytes(played) == expected)
      << "played " << read_bytes(played).size() << " bytes of " << expected.size();
}

INSTANTIATE_TEST_SUITE_P(Table, Play,
                         testing::Values(PlayCase{"default_mono_16000", -1, 16000, 1},
                                         PlayCase{"default_stereo_48000", -1, 48000, 2},
                                         PlayCase{"sink0_mono_8000", 0, 8000, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// The buffers are played at their time on the pipeline's clock.
TEST_F(SinkTest, KeepsToTheClock) {
  use_config(file_sink("!default", (dir_ / "played.raw")));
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

}  // namespace
}  // namespace zelaudio::test
