// zelaudiosrc against the stand-in daemon: every codec through a real
// decoder, timestamps and durations, the codec picked by downstream caps,
// gaps, errors with the library's messages, and state changes that return
// while the daemon does not answer.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec_framing.h"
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
        DecodeCase{"g726_matroska", kFast, "codec=g726 ! matroskamux ! matroskademux ! avdec_g726",
                   16},
        DecodeCase{"aac", kFast, "codec=aac ! avdec_aac", 48},
        DecodeCase{"aac_16000", kFast, "codec=aac samplerate=16000 ! avdec_aac", 16},
        DecodeCase{"opus", kFast, "codec=opus ! opusdec", 50},
        DecodeCase{"opus_16000", kFast, "codec=opus samplerate=16000 ! opusdec", 50}),
    [](const auto &info) { return std::string(info.param.name); });

struct HarnessFree {
  // The source's streaming thread is joined before the harness lets go of
  // the pad it pushes into, so that its last hold on that pad is over
  // before the pad goes, as the race checker can see.
  void operator()(GstHarness *h) const {
    gst_element_set_state(h->element, GST_STATE_NULL);
    gst_harness_teardown(h);
  }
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

// Records the stamps of every buffer that the pipeline's element "src"
// pushes into `seen`, which outlives the pipeline's running.
void record_stamps_of(GstElement *pipeline, Stamps *seen) {
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstPad *pad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, record_stamp, seen, nullptr);
  gst_object_unref(pad);
  gst_object_unref(src);
}

class Pause : public SrcTest, public testing::WithParamInterface<int> {};

// Paused and played again, the pipeline's running time stands still while
// the device goes on capturing: what was captured meanwhile is gone, so the
// stream goes on after a DISCONT, and no buffer starts before the end of
// the one before it, whatever the pause's length against the frames'.
TEST_P(Pause, PausedAndPlayedAgainGoesOnAfterADiscont) {
  const milliseconds pause(GetParam());
  start_daemon({});
  ElementPtr pipeline = launch("zelaudiosrc name=src codec=g711 ! fakesink sync=true");
  ASSERT_TRUE(pipeline);
  Stamps seen;
  record_stamps_of(pipeline.get(), &seen);

  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  std::this_thread::sleep_for(milliseconds(600));
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  ASSERT_NE(gst_element_get_state(pipeline.get(), nullptr, nullptr, GST_SECOND),
            GST_STATE_CHANGE_FAILURE);
  std::this_thread::sleep_for(milliseconds(200));
  const std::size_t before = seen.get().size();
  std::this_thread::sleep_for(pause - milliseconds(200));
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

// Pauses of whole frames and of frames and a part (64 ms frames).
INSTANTIATE_TEST_SUITE_P(Lengths, Pause, testing::Values(700, 1300, 2000, 2016, 3100),
                         [](const auto &info) { return std::to_string(info.param) + "ms"; });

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

// The stream is opened on the way to PAUSED, so that state change fails;
// the element error carries the library's own message as its detail.
TEST_P(Refusal, FailsTheChangeToPausedWithTheLibrarysMessage) {
  const RefusalCase &c = GetParam();
  if (!c.daemon_options.empty()) start_daemon(c.daemon_options);
  ElementPtr pipeline = launch(std::string("zelaudiosrc name=src ") + c.properties + " ! fakesink");
  ASSERT_TRUE(pipeline);
  EXPECT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  auto error = wait_for_error(pipeline.get(), milliseconds(0));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->source, "src");
  EXPECT_NE(error->debug.find(c.library_message), std::string::npos) << error->debug;
  EXPECT_NE(error->message.find(c.gst_message), std::string::npos) << error->message;
}

const std::vector<std::string> kDaemon = {"--fast"};

INSTANTIATE_TEST_SUITE_P(
    Table, Refusal,
    testing::Values(RefusalCase{"no_daemon",
                                {},
                                "codec=opus",
                                "/var/run/kestrel/mdpsock: No such file or directory",
                                "Could not open the audio stream: no media daemon answers at "
                                "/var/run/kestrel/mdpsock."},
                    RefusalCase{"refused",
                                {"--fault-refuse"},
                                "codec=g711",
                                "Audio stream could not be setup",
                                "Could not open the audio stream: the media daemon at "
                                "/var/run/kestrel/mdpsock refused it."}),
    [](const auto &info) { return std::string(info.param.name); });

struct UnofferedCase {
  const char *name;
  const char *properties;
  const char *offers;  // what the message says instead
};

class Unoffered : public SrcTest, public testing::WithParamInterface<UnofferedCase> {};

// Settings outside the device's tables are refused before the daemon is
// asked, with what the device offers; the change to PAUSED fails.
TEST_P(Unoffered, IsRefusedWithWhatTheDeviceOffers) {
  const UnofferedCase &c = GetParam();
  start_daemon(kDaemon);
  ElementPtr pipeline = launch(std::string("zelaudiosrc name=src ") + c.properties + " ! fakesink");
  ASSERT_TRUE(pipeline);
  EXPECT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  auto error = wait_for_error(pipeline.get(), milliseconds(0));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->source, "src");
  EXPECT_EQ(error->message,
            std::string("The device does not offer these settings: ") + c.offers + ".");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Unoffered,
    testing::Values(
        UnofferedCase{"raw_rate", "codec=raw samplerate=12345",
                      "a sample rate of 12345 Hz is not offered for raw PCM: the device offers "
                      "8000, 16000, 32000 and 48000 Hz"},
        UnofferedCase{"raw_44100", "codec=raw samplerate=44100",
                      "a sample rate of 44100 Hz is not offered for raw PCM: the device offers "
                      "8000, 16000, 32000 and 48000 Hz"},
        UnofferedCase{"g711_rate", "codec=g711 samplerate=16000",
                      "a sample rate of 16000 Hz is not offered for G.711: the device offers "
                      "8000 Hz"},
        UnofferedCase{"g726_bitrate", "codec=g726 bitrate=40000",
                      "a bit rate of 40000 bit/s is not offered for G.726 at 8000 Hz: the device "
                      "offers 24000 and 32000 bit/s"},
        UnofferedCase{"aac_window", "codec=aac samplerate=8000 bitrate=128000",
                      "a bit rate of 128000 bit/s is not offered for AAC at 8000 Hz: the device "
                      "offers 8000, 12000, 16000, 24000 and 32000 bit/s"},
        UnofferedCase{"aac_44100", "codec=aac samplerate=44100",
                      "a sample rate of 44100 Hz is not offered for AAC: the device offers "
                      "8000, 16000, 32000 and 48000 Hz"},
        UnofferedCase{"source", "codec=opus source=2",
                      "source 2 does not exist: the device offers source 1"},
        UnofferedCase{"stereo", "codec=opus channels=stereo",
                      "2 channels are not offered: the device's source captures 1"}),
    [](const auto &info) { return std::string(info.param.name); });

struct QueryCase {
  const char *name;
  const char *properties;
  const char *offered;  // the caps query's answer
};

class CapsQuery : public SrcTest, public testing::WithParamInterface<QueryCase> {};

// Before anything is open the caps query answers the device's tables,
// narrowed by the properties where they name what the device offers.
TEST_P(CapsQuery, OffersOnlyWhatTheDeviceOffers) {
  const QueryCase &c = GetParam();
  ElementPtr pipeline = launch(std::string("zelaudiosrc name=src ") + c.properties + " ! fakesink");
  ASSERT_TRUE(pipeline);
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline.get()), "src");
  GstPad *pad = gst_element_get_static_pad(src, "src");
  GstCaps *caps = gst_pad_query_caps(pad, nullptr);
  GstCaps *offered = gst_caps_from_string(c.offered);
  EXPECT_TRUE(gst_caps_is_equal(caps, offered))
      << gst_caps_to_string(caps) << " against " << c.offered;
  gst_caps_unref(offered);
  gst_caps_unref(caps);
  gst_object_unref(pad);
  gst_object_unref(src);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CapsQuery,
    testing::Values(
        QueryCase{"raw_unoffered", "codec=raw samplerate=12345",
                  "audio/x-raw, format=S16LE, layout=interleaved, "
                  "rate={ 8000, 16000, 32000, 48000 }, channels=1"},
        QueryCase{"raw_16000", "codec=raw samplerate=16000",
                  "audio/x-raw, format=S16LE, layout=interleaved, rate=16000, channels=1"},
        QueryCase{"g711_16000", "codec=g711 samplerate=16000",
                  "audio/x-mulaw, rate=8000, channels=1"},
        QueryCase{"g726_40000", "codec=g726 bitrate=40000",
                  "audio/x-adpcm, layout=g726, rate=8000, channels=1, bitrate={ 24000, 32000 }"},
        QueryCase{"g726_24000", "codec=g726 bitrate=24000",
                  "audio/x-adpcm, layout=g726, rate=8000, channels=1, bitrate=24000"},
        QueryCase{"opus_stereo", "codec=opus channels=stereo",
                  "audio/x-opus, channel-mapping-family=0, rate={ 8000, 16000, 32000, 48000 }, "
                  "channels=1"}),
    [](const auto &info) { return std::string(info.param.name); });

// gst-launch-1.0 fails to go to PAUSED and names the socket, with no daemon
// and with one that refuses, then with the library's message, as users see
// it.
TEST_F(SrcTest, GstLaunchPrintsTheLibrarysMessage) {
  for (const bool daemon : {false, true}) {
    if (daemon) start_daemon({"--fault-refuse"});
    const ToolResult result =
        run_gst_tool({"gst-launch-1.0", "zelaudiosrc", "codec=g711", "!", "fakesink"}, dir_);
    const std::string all = result.out + result.err;
    EXPECT_NE(result.status, 0);
    EXPECT_NE(all.find(daemon ? "the media daemon at /var/run/kestrel/mdpsock refused it"
                              : "no media daemon answers at /var/run/kestrel/mdpsock"),
              std::string::npos)
        << all;
    if (daemon) {
      EXPECT_NE(all.find("Audio stream could not be setup"), std::string::npos) << all;
    }
    EXPECT_NE(all.find("Failed to set pipeline to PAUSED"), std::string::npos) << all;
  }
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
  // The stream was open: it is no failure to connect.
  EXPECT_EQ(error->message.find("connect"), std::string::npos) << error->message;
  EXPECT_NE(error->message.find("stopped serving it"), std::string::npos) << error->message;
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

int threads_running() {
  int count = 0;
  if (GDir *dir = g_dir_open("/proc/self/task", 0, nullptr)) {
    while (g_dir_read_name(dir) != nullptr) ++count;
    g_dir_close(dir);
  }
  return count;
}

// A daemon that never answers the open: start gives up after the time-out
// and leaves that one request behind; further starts fail at once, saying
// why, and leave nothing more, however often they are tried.
TEST_F(SrcTest, UnansweredOpenFailsInTimeAndIsLeftBehindOnce) {
  start_daemon({"--fault-stall=open"});
  const int descriptors = open_descriptors();
  const int threads = threads_running();
  {
    ElementPtr pipeline = launch("zelaudiosrc name=src codec=g711 timeout=1 ! fakesink");
    ASSERT_TRUE(pipeline);
    const int with_pipeline = open_descriptors();
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(5000));
    auto error = wait_for_error(pipeline.get(), milliseconds(0));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message,
              "Could not open the audio stream: the media daemon at /var/run/kestrel/mdpsock has "
              "not answered within 1 s.");

    for (int i = 0; i < 20; ++i) {
      gst_element_set_state(pipeline.get(), GST_STATE_NULL);
      before = std::chrono::steady_clock::now();
      EXPECT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
      EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(500)) << i;
      error = wait_for_error(pipeline.get(), milliseconds(0));
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->message,
                "Could not open the audio stream: the media daemon at /var/run/kestrel/mdpsock "
                "has not answered this element's last request yet.");
    }
    EXPECT_LE(open_descriptors(), with_pipeline + 1) << "more than the one stream left behind";
    EXPECT_LE(threads_running(), threads + 1) << "more than the one thread left behind";
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
  daemon_->stop();
  for (int i = 0; i < 100 && open_descriptors() > descriptors; ++i)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(open_descriptors(), descriptors) << "the request left behind was not released";
}

// A daemon that stops sending is an error once the time-out has passed.
TEST_F(SrcTest, DaemonThatStopsSendingIsAnErrorAfterTheTimeout) {
  start_daemon({"--fault-stall=pull"});
  ElementPtr pipeline = launch("zelaudiosrc name=src codec=g711 timeout=1 ! fakesink");
  ASSERT_TRUE(pipeline);
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(wait_for_error(pipeline.get(), milliseconds(700)), nullptr) << "before the time-out";
  auto error = wait_for_error(pipeline.get(), milliseconds(5000));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->source, "src");
  EXPECT_EQ(error->message,
            "Could not read from the audio stream: the media daemon at /var/run/kestrel/mdpsock "
            "has sent nothing for 1 s.");
}

struct EndCase {
  const char *name;
  const char *chain;  // the source, an encoder chain and a muxer writing to `out`
  double seconds;     // what the file keeps
};

class End : public SrcTest, public testing::WithParamInterface<EndCase> {};

// A file input ends the stream: that is EOS, and the muxer finishes a file
// that ffprobe reads whole.
TEST_P(End, StreamEndedByTheDaemonIsEos) {
  const EndCase &c = GetParam();
  const std::string input = dir_ / "input.wav", out = dir_ / "out";
  ElementPtr make = launch(
      "audiotestsrc num-buffers=48 samplesperbuffer=1000 ! "
      "audio/x-raw,format=S16LE,rate=48000,channels=1 ! wavenc ! filesink location=" +
      input);
  ASSERT_TRUE(make);
  ASSERT_EQ(run_to_end(make.get(), milliseconds(10000)), nullptr);
  start_daemon({"--fast", "--input=file:" + input});

  ElementPtr pipeline = launch(std::string(c.chain) + " ! filesink location=" + out);
  ASSERT_TRUE(pipeline);
  auto error = run_to_end(pipeline.get(), milliseconds(10000));
  ASSERT_EQ(error, nullptr) << error->message << "\n" << error->debug;

  const ToolResult probe = run_gst_tool(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", out}, dir_);
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_NEAR(std::stod(probe.out), c.seconds, 0.1) << probe.out;
}

INSTANTIATE_TEST_SUITE_P(
    Muxers, End,
    testing::Values(EndCase{"aac_mp4", "zelaudiosrc codec=aac ! aacparse ! mp4mux", 1.0},
                    EndCase{"opus_ogg", "zelaudiosrc codec=opus ! oggmux", 1.0},
                    EndCase{"g711_wav", "zelaudiosrc codec=g711 ! mulawdec ! wavenc", 1.0}),
    [](const auto &info) { return std::string(info.param.name); });

GstPadProbeReturn count_buffer(GstPad *, GstPadProbeInfo *, gpointer data) {
  static_cast<std::atomic<int> *>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

struct ClosedCase {
  const char *name;
  Reply close;
};

class Closed : public SrcTest, public testing::WithParamInterface<ClosedCase> {};

// A daemon that closes the stream after whole frames, and still answers,
// ends it: EOS after every frame it sent.
TEST_P(Closed, StreamClosedAfterWholeFramesIsEos) {
  const guint64 start = guint64(g_get_monotonic_time()) + 500000;
  std::vector<Reply> replies;
  for (guint64 k = 0; k < 5; ++k) replies.push_back(frame(512, start + k * 64000));
  replies.push_back(GetParam().close);
  FakeDaemon daemon(serving(replies));
  ASSERT_TRUE(daemon.listening());
  ElementPtr pipeline = launch("zelaudiosrc codec=g711 ! fakesink name=sink");
  ASSERT_TRUE(pipeline);
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink");
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  std::atomic<int> buffers{0};
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &buffers, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  auto error = run_to_end(pipeline.get(), milliseconds(10000));
  ASSERT_EQ(error, nullptr) << error->message << "\n" << error->debug;
  EXPECT_EQ(buffers.load(), 5);
}

INSTANTIATE_TEST_SUITE_P(Table, Closed,
                         testing::Values(ClosedCase{"after_the_pull", close_after_pull()},
                                         ClosedCase{"at_once", close_at_once()}),
                         [](const auto &info) { return std::string(info.param.name); });

struct CutCase {
  const char *name;
  int good_frames;     // sent whole before the frame cut short
  const char *chain;   // after the source
  const char *detail;  // how the library's text begins
};

class Cut : public SrcTest, public testing::WithParamInterface<CutCase> {};

// A frame cut short lost audio: an error, never EOS, although the daemon
// still answers; the library's text is the debug detail.
TEST_P(Cut, FrameCutShortIsAnErrorNotEos) {
  const CutCase &c = GetParam();
  start_daemon({"--fast", "--fault-cut-payload=" + std::to_string(c.good_frames)});
  ElementPtr pipeline = launch(std::string("zelaudiosrc name=src ") + c.chain);
  ASSERT_TRUE(pipeline);
  auto error = run_to_end(pipeline.get(), milliseconds(10000));
  ASSERT_NE(error, nullptr) << "EOS, not an error";
  EXPECT_EQ(error->source, "src");
  EXPECT_EQ(error->message,
            "Could not read from the audio stream: a frame from the media daemon at "
            "/var/run/kestrel/mdpsock was cut short.");
  EXPECT_NE(error->debug.find(c.detail), std::string::npos) << error->debug;
}

INSTANTIATE_TEST_SUITE_P(Table, Cut,
                         testing::Values(CutCase{"g711_first", 0, "codec=g711 ! fakesink",
                                                 "Audio frame cut short: 256 of 512 bytes arrived"},
                                         CutCase{"g711_after_5", 5, "codec=g711 ! fakesink",
                                                 "Audio frame cut short: 256 of 512 bytes arrived"},
                                         CutCase{"aac_mp4", 5,
                                                 "codec=aac ! aacparse ! mp4mux ! fakesink",
                                                 "Audio frame cut short: "}),
                         [](const auto &info) { return std::string(info.param.name); });

struct KeepAliveCase {
  const char *name;
  int played_before_ms;  // 0: paused from the start
};

class KeepAlive : public SrcTest, public testing::WithParamInterface<KeepAliveCase> {};

// A pause longer than the daemon's idle limit keeps the stream: playing
// again goes on after a DISCONT.
TEST_P(KeepAlive, PauseOutlastsTheDaemonsIdleLimit) {
  const KeepAliveCase &c = GetParam();
  start_daemon({"--idle-timeout=1"});
  ElementPtr pipeline = launch("zelaudiosrc name=src codec=g711 ! fakesink sync=true");
  ASSERT_TRUE(pipeline);
  Stamps seen;
  record_stamps_of(pipeline.get(), &seen);

  if (c.played_before_ms > 0) {
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    std::this_thread::sleep_for(milliseconds(c.played_before_ms));
  }
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  std::this_thread::sleep_for(milliseconds(2500));
  const std::size_t before = seen.get().size();
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  std::this_thread::sleep_for(milliseconds(700));
  auto error = wait_for_error(pipeline.get(), milliseconds(0));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  EXPECT_EQ(error, nullptr) << error->message << "\n" << error->debug;
  const std::vector<Stamp> stamps = seen.get();
  ASSERT_GE(stamps.size(), before + 5) << "no buffers after playing again";
  EXPECT_TRUE(stamps[before].discont);
}

INSTANTIATE_TEST_SUITE_P(Table, KeepAlive,
                         testing::Values(KeepAliveCase{"paused_from_the_start", 0},
                                         KeepAliveCase{"paused_while_playing", 500}),
                         [](const auto &info) { return std::string(info.param.name); });

class Drift : public SrcTest, public testing::WithParamInterface<double> {};

// 40 s of G.711 whose capture runs 0.1 % slow or fast against the pipeline's
// clock, served at once: the same as a pipeline clock at 1.001 or 0.999 of
// the capture's rate. Every frame is kept, each buffer starts where the one
// before ended, and the timestamps stay with the pipeline's clock.
TEST_P(Drift, KeepsEveryFrameWithoutAGap) {
  constexpr guint32 kSize = 512;  // 64 ms of G.711
  constexpr int kFrames = 625;    // 40 s
  const double spacing_us = 64000.0 * GetParam();
  const guint64 start = guint64(g_get_monotonic_time()) + 500000;
  std::vector<Reply> replies;
  for (int k = 0; k < kFrames; ++k)
    replies.push_back(frame(kSize, start + guint64(std::llround(k * spacing_us))));
  FakeDaemon daemon(serving(replies));
  ASSERT_TRUE(daemon.listening());

  HarnessPtr h = source_harness("codec=g711");
  std::vector<BufferPtr> buffers;
  for (int i = 0; i < kFrames; ++i) {
    buffers.emplace_back(gst_harness_pull(h.get()));
    ASSERT_TRUE(buffers.back()) << "buffer " << i;
  }
  for (int i = 1; i < kFrames; ++i) {
    GstBuffer *b = buffers[i].get(), *before = buffers[i - 1].get();
    ASSERT_EQ(GST_BUFFER_PTS(b), GST_BUFFER_PTS(before) + GST_BUFFER_DURATION(before)) << i;
    ASSERT_FALSE(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT)) << i;
  }
  // Where the last frame's capture lies on the pipeline's clock (the
  // system clock, on CLOCK_MONOTONIC as the capture times are).
  const GstClockTime base = gst_element_get_base_time(h->element);
  const GstClockTime captured =
      (start + guint64(std::llround((kFrames - 1) * spacing_us))) * GST_USECOND - base;
  const GstClockTimeDiff off = GST_CLOCK_DIFF(captured, GST_BUFFER_PTS(buffers.back().get()));
  EXPECT_LT(std::llabs(off), GstClockTimeDiff(5 * GST_MSECOND))
      << "40 ms of drift, and the timestamps are " << off / GST_USECOND << " us off";
}

INSTANTIATE_TEST_SUITE_P(Rates, Drift, testing::Values(0.999, 1.001),
                         [](const auto &info) { return info.index == 0 ? "slow" : "fast"; });

// The element provides the clock that runs with the capture, unless told
// not to; the pipeline takes it.
TEST_F(SrcTest, ProvidesTheCaptureClock) {
  start_daemon(kDaemon);
  for (const bool provide : {true, false}) {
    ElementPtr pipeline = launch(std::string("zelaudiosrc codec=g711 provide-clock=") +
                                 (provide ? "true" : "false") + " ! fakesink");
    ASSERT_TRUE(pipeline);
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    ASSERT_NE(gst_element_get_state(pipeline.get(), nullptr, nullptr, 5 * GST_SECOND),
              GST_STATE_CHANGE_FAILURE);
    GstClock *clock = gst_element_get_clock(pipeline.get());
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(std::string(GST_OBJECT_NAME(clock)) == "zelaudiosrc-clock", provide)
        << GST_OBJECT_NAME(clock);
    gst_object_unref(clock);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
}

// The OpusHead in the caps says how much encoder priming to skip, the
// number the command-line tool writes too.
TEST_F(SrcTest, OpusHeadCarriesTheEncodersPreSkip) {
  start_daemon(kDaemon);
  HarnessPtr h = source_harness("codec=opus");
  BufferPtr buffer(gst_harness_pull(h.get()));
  ASSERT_TRUE(buffer);
  GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
  ASSERT_NE(caps, nullptr);
  guint32 rate = 0;
  guint8 channels = 0, family = 0, streams = 0, coupled = 0;
  guint16 pre_skip = 0;
  gint16 gain = 0;
  ASSERT_TRUE(gst_codec_utils_opus_parse_caps(caps, &rate, &channels, &family, &streams, &coupled,
                                              nullptr));
  GstBuffer *head = gst_value_get_buffer(gst_value_array_get_value(
      gst_structure_get_value(gst_caps_get_structure(caps, 0), "streamheader"), 0));
  ASSERT_NE(head, nullptr);
  ASSERT_TRUE(gst_codec_utils_opus_parse_header(head, &rate, &channels, &family, &streams, &coupled,
                                                nullptr, &pre_skip, &gain));
  gst_caps_unref(caps);
  EXPECT_EQ(pre_skip, ZEL_FRAMING_OPUS_PRE_SKIP);
  EXPECT_GT(pre_skip, 0);
  EXPECT_EQ(channels, 1);
}

class ForeignClock : public SrcTest, public testing::WithParamInterface<double> {};

// The same in real time, on a pipeline clock of the application's choosing
// that runs 0.5 % slow or fast against the capture (five times a poor
// crystal's error, so that a few seconds drift as far as 40 s at 0.1 %):
// no frame is lost, each buffer starts where the one before ended.
TEST_P(ForeignClock, KeepsEveryFrameWithoutAGap) {
  start_daemon({});
  ElementPtr pipeline = launch("zelaudiosrc name=src codec=g711 ! fakesink sync=true");
  ASSERT_TRUE(pipeline);
  GstClock *clock = GST_CLOCK(
      g_object_new(GST_TYPE_SYSTEM_CLOCK, "clock-type", GST_CLOCK_TYPE_MONOTONIC, nullptr));
  const GstClockTime now = gst_clock_get_internal_time(clock);
  gst_clock_set_calibration(clock, now, now, GstClockTime(std::llround(GetParam() * 1000)), 1000);
  gst_pipeline_use_clock(GST_PIPELINE(pipeline.get()), clock);
  gst_object_unref(clock);
  Stamps seen;
  record_stamps_of(pipeline.get(), &seen);

  const auto started = std::chrono::steady_clock::now();
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::this_thread::sleep_for(milliseconds(8000));
  const auto ran = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(wait_for_error(pipeline.get(), milliseconds(0)), nullptr);
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);

  const std::vector<Stamp> stamps = seen.get();
  // A frame of 64 ms a period, less the first, from before the pipeline
  // ran, and the one under way.
  const auto frames = std::chrono::duration_cast<milliseconds>(ran).count() / 64;
  EXPECT_GE(std::int64_t(stamps.size()), frames - 3) << "frames lost";
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    ASSERT_EQ(stamps[i].pts, stamps[i - 1].pts + stamps[i - 1].duration) << i;
    ASSERT_FALSE(stamps[i].discont) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, ForeignClock, testing::Values(0.995, 1.005),
                         [](const auto &info) { return info.index == 0 ? "slow" : "fast"; });

}  // namespace
}  // namespace zelaudio::test
