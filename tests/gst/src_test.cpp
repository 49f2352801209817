// zelaudiosrc against the stand-in daemon: every codec through a real
// decoder, timestamps and durations, the codec picked by downstream caps,
// gaps, errors with the library's messages, and state changes that return
// while the daemon does not answer.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "fake_daemon.h"
#include "gst_support.h"
#include "test_namespace.h"

namespace zelaudio::test {
namespace {

using std::chrono::milliseconds;

class SrcTest : public testing::Test {
 protected:
  void SetUp() override {
    require_test_namespace();
    if (IsSkipped() || HasFailure()) return;
    require_plugin();
  }

  // A stand-in daemon with these options, up and answering.
  void start_daemon(std::vector<std::string> options) {
    daemon_ = std::make_unique<DaemonProcess>(ZELAUDIO_MEDIAD_PATH, std::move(options));
    ASSERT_TRUE(daemon_->start());
  }

  TempFolder dir_;
  std::unique_ptr<DaemonProcess> daemon_;
};

struct DecodeCase {
  const char *name;
  std::vector<std::string> daemon_options;
  const char *source;  // the source and its decoder
  int buffers;
};

class Decode : public SrcTest, public testing::WithParamInterface<DecodeCase> {};

// About a second of each stream, decoded by GStreamer's own decoders and
// measured at 48 kHz: the daemon's tone at its frequency and level.
TEST_P(Decode, GivesTheDaemonsTone) {
  const DecodeCase &c = GetParam();
  start_daemon(c.daemon_options);
  const std::string out = (dir_ / "decoded.raw");
  ElementPtr pipeline =
      launch(std::string("zelaudiosrc num-buffers=") + std::to_string(c.buffers) + " " + c.source +
             " ! audioconvert ! audioresample"
             " ! audio/x-raw,format=S16LE,rate=48000,channels=1"
             " ! filesink location=" +
             out);
  ASSERT_TRUE(pipeline);
  auto error = run_to_end(pipeline.get(), milliseconds(20000));
  ASSERT_EQ(error, nullptr) << error->message << "\n" << error->debug;

  std::vector<std::int16_t> samples = read_samples(out);
  ASSERT_GT(samples.size(), 24000u) << "less than half a second decoded";
  // Past the decoders' and the resampler's start-up.
  samples.erase(samples.begin(), samples.begin() + 4800);
  const ToneMeasure tone = measure_tone(samples, 48000);
  EXPECT_NEAR(tone.hz, kToneHz, 2.0);
  EXPECT_NEAR(20 * std::log10(tone.rms / kToneRms), 0.0, 0.5) << "rms " << tone.rms;
}

const std::vector<std::string> kFast = {"--fast"};

INSTANTIATE_TEST_SUITE_P(
    EveryCodec, Decode,
    testing::Values(
        DecodeCase{"raw", kFast, "codec=raw", 16},
        DecodeCase{"raw_16000", kFast, "codec=raw samplerate=16000", 16},
        DecodeCase{"g711_mu", kFast, "codec=g711 ! mulawdec", 16},
        DecodeCase{"g711_a", {"--fast", "--g711-law=a"}, "codec=g711 g711-law=a ! alawdec", 16},
        DecodeCase{"g726_32000", kFast, "codec=g726 bitrate=32000 ! avdec_g726", 16},
        DecodeCase{"g726_24000", kFast, "codec=g726 bitrate=24000 ! avdec_g726", 16},
        DecodeCase{"aac", kFast, "codec=aac ! avdec_aac", 48},
        DecodeCase{"aac_16000", kFast, "codec=aac samplerate=16000 ! avdec_aac", 16},
        DecodeCase{"opus", kFast, "codec=opus ! opusdec", 50},
        DecodeCase{"opus_16000", kFast, "codec=opus samplerate=16000 ! opusdec", 50}),
    [](const auto &info) { return std::string(info.param.name); });

struct HarnessFree {
  void operator()(GstHarness *h) const { gst_harness_teardown(h); }
};
using HarnessPtr = std::unique_ptr<GstHarness, HarnessFree>;

// The source alone, its pad linked to the harness, on the system clock: the
// frames' capture times are mapped through the element's clock, and a test
// clock would stand still.
HarnessPtr source_harness(const char *properties, const char *sink_caps = nullptr) {
  HarnessPtr h(gst_harness_new_with_padnames("zelaudiosrc", nullptr, "src"));
  gst_harness_use_systemclock(h.get());
  if (sink_caps != nullptr) gst_harness_set_sink_caps_str(h.get(), sink_caps);
  gst_util_set_object_arg(G_OBJECT(h->element), "codec", "auto");
  if (properties != nullptr) {
    gchar **pairs = g_strsplit(properties, " ", -1);
    for (gchar **pair = pairs; *pair != nullptr; ++pair) {
      gchar **kv = g_strsplit(*pair, "=", 2);
      gst_util_set_object_arg(G_OBJECT(h->element), kv[0], kv[1]);
      g_strfreev(kv);
    }
    g_strfreev(pairs);
  }
  gst_harness_play(h.get());
  return h;
}

struct BufferPtrFree {
  void operator()(GstBuffer *b) const { gst_buffer_unref(b); }
};
using BufferPtr = std::unique_ptr<GstBuffer, BufferPtrFree>;

struct TimingCase {
  const char *name;
  const char *properties;
  GstClockTime period;
};

class Timing : public SrcTest, public testing::WithParamInterface<TimingCase> {};

// Each buffer starts where the one before it ended, one frame period later,
// and lasts that period; the latency query answers with it.
TEST_P(Timing, BuffersFollowOnByOneFramePeriod) {
  const TimingCase &c = GetParam();
  start_daemon({"--fast"});
  HarnessPtr h = source_harness(c.properties);
  std::vector<BufferPtr> buffers;
  for (int i = 0; i < 12; ++i) {
    buffers.emplace_back(gst_harness_pull(h.get()));
    ASSERT_TRUE(buffers.back()) << "buffer " << i;
  }
  EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(buffers[0].get(), GST_BUFFER_FLAG_DISCONT));
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    GstBuffer *b = buffers[i].get();
    ASSERT_TRUE(GST_BUFFER_PTS_IS_VALID(b));
    // Periods that are no whole number of nanoseconds alternate by one.
    EXPECT_LE(std::llabs(GstClockTimeDiff(GST_BUFFER_DURATION(b) - c.period)), 1) << i;
    if (i == 0) continue;
    GstBuffer *before = buffers[i - 1].get();
    EXPECT_EQ(GST_BUFFER_PTS(b), GST_BUFFER_PTS(before) + GST_BUFFER_DURATION(before)) << i;
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT)) << i;
  }

  GstQuery *query = gst_query_new_latency();
  ASSERT_TRUE(gst_element_query(h->element, query));
  gboolean live = FALSE;
  GstClockTime min = 0, max = 0;
  gst_query_parse_latency(query, &live, &min, &max);
  gst_query_unref(query);
  EXPECT_TRUE(live);
  EXPECT_LE(std::llabs(GstClockTimeDiff(min - c.period)), 1);
  EXPECT_GE(max, min);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, Timing,
    testing::Values(TimingCase{"g711", "codec=g711", 64 * GST_MSECOND},
                    TimingCase{"raw_16000", "codec=raw samplerate=16000", 64 * GST_MSECOND},
                    TimingCase{"g726", "codec=g726", 64 * GST_MSECOND},
                    TimingCase{"opus", "codec=opus", 20 * GST_MSECOND},
                    TimingCase{"aac_48000", "codec=aac samplerate=48000",
                               gst_util_uint64_scale(1024, GST_SECOND, 48000)},
                    TimingCase{"aac_8000", "codec=aac samplerate=8000", 128 * GST_MSECOND}),
    [](const auto &info) { return std::string(info.param.name); });

struct Stamp {
  GstClockTime pts, duration;
  bool discont;
};

// What a pad probe saw, from the streaming thread.
struct Stamps {
  std::mutex lock;
  std::vector<Stamp> seen;

  std::vector<Stamp> get() {
    std::lock_guard<std::mutex> hold(lock);
    return seen;
  }
};

GstPadProbeReturn record_stamp(GstPad *, GstPadProbeInfo *info, gpointer data) {
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  auto *stamps = static_cast<Stamps *>(data);
  std::lock_guard<std::mutex> hold(stamps->lock);
  stamps->seen.push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer),
                          GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT)});
  return GST_PAD_PROBE_OK;
}

// Paused and played again, the pipeline's running time stands still while
// the device goes on capturing: what was captured meanwhile is gone, so the
// stream goes on after a DISCONT, with timestamps that never go back.
TEST_F(SrcTest, PausedAndPlayedAgainGoesOnAfterADiscont) {
  start_daemon({});
  ElementPtr pipeline = launch("zelaudiosrc name=src codec=g711 ! fakesink sync=true");
  ASSERT_TRUE(pipeline);
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline.get()), "src");
  GstPad *pad = gst_element_get_static_pad(src, "src");
  Stamps seen;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, record_stamp, &seen, nullptr);
  gst_object_unref(pad);
  gst_object_unref(src);

  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  std::this_thread::sleep_for(milliseconds(600));
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  ASSERT_NE(gst_element_get_state(pipeline.get(), nullptr, nullptr, GST_SECOND),
            GST_STATE_CHANGE_FAILURE);
  std::this_thread::sleep_for(milliseconds(200));
  const std::size_t before = seen.get().size();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(seen.get().size(), before) << "buffers while paused";
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(wait_for_error(pipeline.get(), milliseconds(0)), nullptr);
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);

  const std::vector<Stamp> stamps = seen.get();
  ASSERT_GE(before, 4u);
  ASSERT_GE(stamps.size(), before + 4) << "no buffers after playing again";
  std::size_t disconts = 0;
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_GE(stamps[i].pts, stamps[i - 1].pts + stamps[i - 1].duration) << "buffer " << i;
    if (stamps[i].discont) ++disconts;
  }
  EXPECT_TRUE(stamps[0].discont);
  EXPECT_EQ(disconts, 1u) << "one gap, where the pause was";
  // Running time stood still while paused.
  const Stamp &last = stamps.back();
  EXPECT_LT(last.pts + last.duration - stamps[0].pts, 1500 * GST_MSECOND);
}

// Frames from the daemon's real-time pacing are stamped with running time
// on the pipeline's clock: each one is there no earlier than its end.
TEST_F(SrcTest, TimestampsAreRunningTimeOnThePipelineClock) {
  start_daemon({});
  HarnessPtr h = source_harness("codec=opus");
  BufferPtr buffer;
  for (int i = 0; i < 5; ++i) buffer.reset(gst_harness_pull(h.get()));
  ASSERT_TRUE(buffer);
  GstClock *clock = gst_element_get_clock(h->element);
  ASSERT_NE(clock, nullptr);
  const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(h->element);
  gst_object_unref(clock);
  const GstClockTime end = GST_BUFFER_PTS(buffer.get()) + GST_BUFFER_DURATION(buffer.get());
  EXPECT_LE(end, now + 2 * GST_MSECOND);
  EXPECT_GE(end + 200 * GST_MSECOND, now) << "the frame is older than the pipeline's time";
}

struct CapsCase {
  const char *downstream;  // nullptr: anything
  const char *expected;    // caps the source settles on, a subset test
};

class DownstreamCaps : public SrcTest, public testing::WithParamInterface<CapsCase> {};

// Without a codec of its own the source opens what downstream asks for.
TEST_P(DownstreamCaps, PickTheCodec) {
  start_daemon({"--fast"});
  HarnessPtr h = source_harness(nullptr, GetParam().downstream);
  BufferPtr buffer(gst_harness_pull(h.get()));
  ASSERT_TRUE(buffer);
  GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
  ASSERT_NE(caps, nullptr);
  GstCaps *expected = gst_caps_from_string(GetParam().expected);
  EXPECT_TRUE(gst_caps_is_fixed(caps));
  EXPECT_TRUE(gst_caps_is_subset(caps, expected)) << gst_caps_to_string(caps);
  gst_caps_unref(expected);
  gst_caps_unref(caps);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownstreamCaps,
    testing::Values(
        CapsCase{nullptr, "audio/x-opus, channel-mapping-family=0, channels=1"},
        CapsCase{"audio/x-opus", "audio/x-opus, rate=48000"},
        CapsCase{"audio/x-opus, rate=16000", "audio/x-opus, rate=16000"},
        CapsCase{"audio/x-raw", "audio/x-raw, format=S16LE, layout=interleaved, channels=1"},
        CapsCase{"audio/x-raw, rate=16000", "audio/x-raw, format=S16LE, rate=16000"},
        CapsCase{"audio/x-mulaw", "audio/x-mulaw, rate=8000, channels=1"},
        CapsCase{"audio/x-adpcm, bitrate=24000",
                 "audio/x-adpcm, layout=g726, bitrate=24000, rate=8000"},
        CapsCase{"audio/mpeg",
                 "audio/mpeg, mpegversion=4, stream-format=adts, framed=true, rate=48000"}));

// Frames from a scripted daemon, stamped around now: one missing, one that
// comes again after the stream moved on.
TEST_F(SrcTest, MissingFrameIsAGapAndALateOneIsDropped) {
  constexpr guint32 kSize = 512;  // 64 ms of G.711
  constexpr guint64 kPeriodUs = 64000;
  const guint64 start = guint64(g_get_monotonic_time()) + 500000;
  std::vector<Reply> replies;
  for (guint64 k : {0, 1, 2, 4, 5, 2, 6}) replies.push_back(frame(kSize, start + k * kPeriodUs));
  FakeDaemon daemon(serving(replies));
  ASSERT_TRUE(daemon.listening());

  HarnessPtr h = source_harness("codec=g711");
  std::vector<BufferPtr> buffers;
  for (int i = 0; i < 6; ++i) {
    buffers.emplace_back(gst_harness_pull(h.get()));
    ASSERT_TRUE(buffers.back()) << "buffer " << i;
  }
  const GstClockTime pts0 = GST_BUFFER_PTS(buffers[0].get());
  const std::vector<guint64> frame_of = {0, 1, 2, 4, 5, 6};
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    GstBuffer *b = buffers[i].get();
    const GstClockTime expected = pts0 + frame_of[i] * kPeriodUs * GST_USECOND;
    EXPECT_LE(std::llabs(GstClockTimeDiff(GST_BUFFER_PTS(b) - expected)),
              GstClockTimeDiff(GST_MSECOND))
        << "buffer " << i;
    EXPECT_EQ(GST_BUFFER_DURATION(b), 64 * GST_MSECOND);
    EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT), i == 0 || i == 3) << i;
  }
}

struct RefusalCase {
  const char *name;
  std::vector<std::string> daemon_options;  // empty: no daemon at all
  const char *properties;
  const char *library_message;
  const char *gst_message;
};

class Refusal : public SrcTest, public testing::WithParamInterface<RefusalCase> {};

// The element error carries the library's own message as its detail.
TEST_P(Refusal, PostsTheLibrarysMessage) {
  const RefusalCase &c = GetParam();
  if (!c.daemon_options.empty()) start_daemon(c.daemon_options);
  ElementPtr pipeline = launch(std::string("zelaudiosrc name=src ") + c.properties + " ! fakesink");
  ASSERT_TRUE(pipeline);
  auto error = run_to_end(pipeline.get(), milliseconds(10000));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->source, "src");
  EXPECT_NE(error->debug.find(c.library_message), std::string::npos) << error->debug;
  EXPECT_NE(error->message.find(c.gst_message), std::string::npos) << error->message;
}

const std::vector<std::string> kDaemon = {"--fast"};
// Refused by the daemon, or no daemon at all: the settings are not the cause.
const char *const kNotServed =
    "Could not open the audio stream: the media daemon is not running or refused it.";
const char *const kSettings = "Could not open the audio stream with these settings.";

INSTANTIATE_TEST_SUITE_P(
    Table, Refusal,
    testing::Values(
        RefusalCase{"no_daemon", {}, "codec=opus", "Audio stream could not be setup", kNotServed},
        RefusalCase{"refused",
                    {"--fault-refuse"},
                    "codec=g711",
                    "Audio stream could not be setup",
                    kNotServed},
        RefusalCase{"window", kDaemon, "codec=aac samplerate=8000 bitrate=128000",
                    "Bitrate: 128000 is not compatible with the codec: aac and samplerate: 8000 "
                    "combination",
                    kSettings},
        RefusalCase{"g726_bitrate", kDaemon, "codec=g726 bitrate=16000",
                    "Bitrate: 16000 is not compatible with the codec: g726", kSettings},
        RefusalCase{"samplerate", kDaemon, "codec=raw samplerate=44100",
                    "Wrong samplerate: 44100 for codec: raw", kSettings},
        RefusalCase{"source", kDaemon, "codec=opus source=2", "The audio source: 2 does not exist",
                    kSettings},
        RefusalCase{"channels", kDaemon, "codec=opus channels=stereo",
                    "The audio source: 1 does only support 1 channels", kSettings}),
    [](const auto &info) { return std::string(info.param.name); });

// gst-launch-1.0 prints the library's message, as users see it.
TEST_F(SrcTest, GstLaunchPrintsTheLibrarysMessage) {
  const ToolResult result =
      run_gst_tool({"gst-launch-1.0", "zelaudiosrc", "codec=g711", "!", "fakesink"}, dir_);
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("Audio stream could not be setup"), std::string::npos)
      << result.out << result.err;
}

// A daemon killed mid-stream is an error, never a crash or an endless loop.
TEST_F(SrcTest, DaemonKilledMidStreamIsAnError) {
  start_daemon({});
  ElementPtr pipeline = launch("zelaudiosrc name=src codec=g711 ! fakesink");
  ASSERT_TRUE(pipeline);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(wait_for_error(pipeline.get(), milliseconds(0)), nullptr);
  daemon_->kill_hard();
  auto error = wait_for_error(pipeline.get(), milliseconds(5000));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->source, "src");
  EXPECT_NE(error->message.find("Could not read from the audio stream"), std::string::npos);
  const bool library_message =
      error->debug.find("Could not get audio frame") != std::string::npos ||
      error->debug.find("Can not connect to audio source") != std::string::npos;
  EXPECT_TRUE(library_message) << error->debug;
}

struct StallCase {
  const char *name;
  const char *fault;
  GstState target;
};

class Stall : public SrcTest, public testing::WithParamInterface<StallCase> {};

// A daemon that stops answering holds no state change: it returns within
// 0.5 s, the stuck stream is the only thing left behind, and that is
// released once its call returns.
TEST_P(Stall, StateChangeReturnsInTime) {
  const StallCase &c = GetParam();
  start_daemon({c.fault});
  const int descriptors = open_descriptors();
  {
    ElementPtr pipeline = launch("zelaudiosrc codec=g711 ! fakesink");
    ASSERT_TRUE(pipeline);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    std::this_thread::sleep_for(milliseconds(300));

    const auto before = std::chrono::steady_clock::now();
    EXPECT_NE(gst_element_set_state(pipeline.get(), c.target), GST_STATE_CHANGE_FAILURE);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, milliseconds(500));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
  EXPECT_LE(open_descriptors(), descriptors + 1) << "more than the stuck stream left behind";

  daemon_->stop();
  for (int i = 0; i < 100 && open_descriptors() > descriptors; ++i)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(open_descriptors(), descriptors) << "the stuck stream was not released";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Stall,
    testing::Values(StallCase{"pull_to_null", "--fault-stall=pull", GST_STATE_NULL},
                    StallCase{"pull_to_ready", "--fault-stall=pull", GST_STATE_READY},
                    StallCase{"open_to_null", "--fault-stall=open", GST_STATE_NULL}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelaudio::test
