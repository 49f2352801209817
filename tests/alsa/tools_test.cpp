// ALSA programs nobody here wrote record from the capture device as a user
// would, and ffprobe and ffmpeg judge what they wrote: arecord in blocking,
// non-blocking and mmap mode at every rate and several period and buffer
// sizes, ffmpeg's and GStreamer's ALSA inputs, plug:zelaudio resampling, the
// runner around arecord, and arecord facing a daemon that is not there or
// stops answering.
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "alsa_support.h"
#include "test_namespace.h"

namespace zelaudio::test {
namespace {

// Fixture for judging recordings with outside tools. Its helpers note a failed tool with EXPECT
// and carry on, so they return whatever the tool produced and the test continues.
class ToolsTest : public AlsaTest {
 protected:
  void SetUp() override {
#ifdef ALSA_TOOLS_UNAVAILABLE
    // Returns from SetUp before the base class has set anything up.
    GTEST_SKIP() << ALSA_TOOLS_UNAVAILABLE;
#endif
    AlsaTest::SetUp();
  }

  // The file's first audio stream decoded by ffmpeg: one channel at the
  // file's own rate.
  std::vector<std::int16_t> decode(const std::string &file, int channel = 0) {
    // One fixed name serves each decode. -y lets ffmpeg overwrite it, which the stereo test needs
    // because it decodes the same recording twice.
    const std::string raw = dir_ / "decoded.raw";
    // Picks a single channel instead of mixing them, so a silent channel cannot hide behind a good
    // one. Channel 1 gives pan=mono|c0=c1.
    const std::string filter = "pan=mono|c0=c" + std::to_string(channel);
    const ToolResult result =
        run_tool({FFMPEG_PATH, "-v", "error", "-y", "-i", file, "-af", filter, "-f", "s16le", raw});
    EXPECT_EQ(result.status, 0) << result.err;
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::vector<std::int16_t> samples(bytes.size() / 2);
    // Joins the low byte first: 0x34 0x12 becomes 0x1234. Without the uint8_t casts a low byte of
    // 0x80 or more would sign-extend and set the high bits.
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                             static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
    return samples;
  }

  // ffprobe's value of one entry of the first audio stream or the format.
  std::string probe(const std::string &file, const std::string &entry) {
    const ToolResult result =
        run_tool({FFPROBE_PATH, "-v", "error", "-select_streams", "a:0", "-show_entries", entry,
                  "-of", "default=noprint_wrappers=1:nokey=1", file});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string value = result.out;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
  }

  // Hears channel 0 only, decode's default; other channels need their own expect_tone. std::stod
  // throws when ffprobe prints no number, which also fails the test.
  void expect_recording(const std::string &file, int rate, double seconds, double within) {
    EXPECT_EQ(probe(file, "stream=sample_rate"), std::to_string(rate));
    EXPECT_NEAR(std::stod(probe(file, "format=duration")), seconds, within);
    expect_tone(decode(file), rate);
  }
};

struct ArecordCase {
  const char *name;
  std::vector<std::string> options;  // beyond -D, -f, -r, -d
  int rate;
  int period;  // frames, for the duration's tolerance
};

class Arecord : public ToolsTest, public testing::WithParamInterface<ArecordCase> {};

TEST_P(Arecord, RecordsTheToneForTheDurationAsked) {
  const ArecordCase &c = GetParam();
  start_daemon({});
  const std::string file = dir_ / "x.wav";
  std::vector<std::string> argv = {ARECORD_PATH, "-q",     "-D", "zelaudio",
                                   "-f",         "S16_LE", "-r", std::to_string(c.rate),
                                   "-d",         "1"};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.push_back(file);
  const ToolResult result = run_tool(argv);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The length may be off by one period plus 1 ms: 2000 / 8000 + 0.001 = 0.251 s for blocking_8k,
  // but 0.005 s for 64 frames at 16000 Hz. Without the cast to double, integer division would give
  // 0.
  expect_recording(file, c.rate, 1.0, double(c.period) / c.rate + 0.001);
}

// Cases without --period-size give a quarter of a second as the period, such as 4000 frames at
// 16000 Hz; the others repeat the size they ask for. Keep the two equal when changing a case, or
// the tolerance no longer fits it.
INSTANTIATE_TEST_SUITE_P(
    Alsa, Arecord,
    testing::Values(ArecordCase{"blocking_8k", {}, 8000, 2000},
                    ArecordCase{"blocking_16k_small_periods",
                                {"--period-size=64", "--buffer-size=512"},
                                16000,
                                64},
                    ArecordCase{"blocking_32k", {}, 32000, 8000},
                    ArecordCase{"blocking_48k_large_buffer",
                                {"--period-size=6000", "--buffer-size=48000"},
                                48000,
                                6000},
                    ArecordCase{"nonblocking_16k", {"-N"}, 16000, 4000},
                    ArecordCase{"nonblocking_48k_small_periods",
                                {"-N", "--period-size=128", "--buffer-size=1024"},
                                48000,
                                128},
                    ArecordCase{"mmap_8k", {"-M"}, 8000, 2000},
                    ArecordCase{"mmap_nonblocking_32k",
                                {"-M", "-N", "--period-size=512", "--buffer-size=2048"},
                                32000,
                                512}),
    [](const testing::TestParamInfo<ArecordCase> &info) { return std::string(info.param.name); });

TEST_F(ToolsTest, FfmpegRecordsTheTone) {
  start_daemon({});
  const std::string file = dir_ / "ffmpeg.wav";
  const ToolResult result =
      run_tool({FFMPEG_PATH, "-v", "error", "-f", "alsa", "-sample_rate", "16000", "-channels", "1",
                "-i", "zelaudio", "-t", "1", file});
  ASSERT_EQ(result.status, 0) << result.err;
  expect_recording(file, 16000, 1.0, 0.1);
}

TEST_F(ToolsTest, GstreamerAlsasrcRecordsTheTone) {
  start_daemon({});
  const std::string file = dir_ / "gst.wav";
  // GStreamer keeps its plugin cache in the test's folder. The variable is set in this process for
  // the tool to inherit, and removed before the ASSERT, which could otherwise return with it still
  // set.
  g_setenv("GST_REGISTRY", (dir_ / "registry.bin").c_str(), TRUE);
  const ToolResult result =
      run_tool({GST_LAUNCH_PATH, "-q", "alsasrc", "device=zelaudio", "num-buffers=40", "!",
                "audio/x-raw,format=S16LE,rate=32000,channels=1", "!", "wavenc", "!", "filesink",
                "location=" + file});
  g_unsetenv("GST_REGISTRY");
  ASSERT_EQ(result.status, 0) << result.err;
  // The recording ends after 40 buffers, not after a set time, so its duration is not checked.
  EXPECT_EQ(probe(file, "stream=sample_rate"), "32000");
  expect_tone(decode(file), 32000);
}

// ALSA's plug resamples the device's rates to any other and makes stereo.
TEST_F(ToolsTest, PlugGivesTheToneAt44100HzStereo) {
  start_daemon({});
  const std::string file = dir_ / "plug.wav";
  const ToolResult result = run_tool({ARECORD_PATH, "-q", "-D", "plug:zelaudio", "-f", "S16_LE",
                                      "-r", "44100", "-c", "2", "-d", "1", file});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(probe(file, "stream=channels"), "2");
  expect_recording(file, 44100, 1.0, 0.05);
  // expect_recording heard only channel 0; this covers the second one.
  expect_tone(decode(file, 1), 44100);
}

// As a new user runs it: the runner starts a private daemon for arecord.
TEST_F(ToolsTest, RunnerAroundArecordWritesThreeSecondsOfTheTone) {
  const std::string file = dir_ / "x.wav";
  const ToolResult result = run_tool({MEDIAD_RUN_PATH, "--", ARECORD_PATH, "-D", "zelaudio", "-f",
                                      "S16_LE", "-r", "16000", "-d", "3", file});
  ASSERT_EQ(result.status, 0) << result.err;
  // The tolerance covers one 4000-frame period at 16000 Hz, 0.25 s, and 10 ms more.
  expect_recording(file, 16000, 3.0, 0.26);
}

TEST_F(ToolsTest, ArecordWithoutADaemonFailsAtOnceNamingTheSocket) {
  const Clock::time_point start = Clock::now();
  const ToolResult result = run_tool({ARECORD_PATH, "-q", "-D", "zelaudio", "-f", "S16_LE", "-r",
                                      "16000", "-d", "1", dir_ / "x.wav"});
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 1000);
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find(kDaemonSocketPath), std::string::npos) << result.err;
}

// Ctrl-C while the daemon has stopped answering: arecord closes the device
// and ends at once.
TEST_F(ToolsTest, ArecordEndsAtOnceOnInterruptWhileTheDaemonStalls) {
  start_daemon({"--fault-stall=pull"});
  const std::string file = dir_ / "x.wav";
  // There is no -d, so the recording has no end of its own and the signal has to stop it. The
  // strings are built before the fork, which leaves the child just the environment and the exec.
  std::vector<std::string> argv = {ARECORD_PATH, "-q", "-D", "zelaudio", "-f", "S16_LE", file};
  std::vector<char *> args = c_strings(argv);
  const std::string config = std::string("/usr/share/alsa/alsa.conf:") + (dir_ / "alsa.conf");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
#ifdef ALSA_TOOL_PRELOAD
    setenv("LD_PRELOAD", ALSA_TOOL_PRELOAD, 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output inherited
    // from the parent, which exit would run and flush.
    _exit(127);
  }
  std::this_thread::sleep_for(milliseconds(800));
  kill(child, SIGINT);
  const Clock::time_point start = Clock::now();
  int status = 0;
  // With WNOHANG waitpid returns 0 as long as the child runs, so the loop can poll and give up.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() - start > std::chrono::seconds(5)) {
      // FAIL returns from the test, so the child is killed and reaped first; otherwise it would
      // outlive the test.
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "arecord still running 5 s after SIGINT";
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Ending between 1 and 5 s still fails here; the 5 s limit only keeps a hung arecord from
  // blocking the suite.
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 1000);
}

}  // namespace
}  // namespace zelaudio::test
