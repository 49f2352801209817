// `zelaudio record` against the stand-in daemon: every codec in the
// containers that hold it, limits, pipes, interruption and progress.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <numbers>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "media.h"
#include "process.h"

namespace zelaudio::cli_test {
namespace {

constexpr double kAskedSeconds = 1.5;

// The daemon's tone, alone and at its level, after the codec has settled.
void expect_tone(const std::vector<std::int16_t> &decoded, int rate) {
  const std::size_t settle = static_cast<std::size_t>(rate) / 10;
  ASSERT_GT(decoded.size(), 3 * settle) << "too little audio to judge";
  const std::span<const std::int16_t> body(decoded.data() + settle, decoded.size() - 2 * settle);
  const double amplitude = tone_amplitude(body, rate, kToneHz);
  EXPECT_NEAR(20 * std::log10(amplitude), kToneDbfs, 1.0) << "tone level";
  const double level = rms(body);
  // A pure sine has rms amplitude / sqrt(2); what is left over is noise.
  EXPECT_GT(amplitude * amplitude / 2 / (level * level), 0.9) << "the tone is not alone";
}

struct RecordCase {
  const char *name;
  std::vector<std::string> options;
  const char *output;  // a file name, or "-" for standard output
  const char *codec;   // as ffprobe names it
  int rate;
  int channels;
  double frame_seconds;              // the most a limit may overshoot
  bool states_duration;              // the container records its length
  std::vector<std::string> bare_as;  // how ffmpeg is to read bare frames
};

constexpr double kPeriod = 0.064;  // raw, G.711 and G.726 frames

const RecordCase kRecordCases[] = {
    {"raw_wav", {"--codec", "raw"}, "a.wav", "pcm_s16le", 48000, 1, kPeriod, true, {}},
    {"raw_16k_mka", {"--rate", "16000"}, "a.mka", "pcm_s16le", 16000, 1, kPeriod, true, {}},
    {"g711_wav", {"--codec", "g711"}, "a.wav", "pcm_mulaw", 8000, 1, kPeriod, true, {}},
    {"g726_32k_wav", {"--codec", "g726"}, "a.wav", "adpcm_g726", 8000, 1, kPeriod, true, {}},
    {"g726_24k_mka",
     {"--codec", "g726", "--bitrate", "24000"},
     "a.mka",
     "adpcm_g726",
     8000,
     1,
     kPeriod,
     true,
     {}},
    {"aac_adts", {}, "a.aac", "aac", 48000, 1, 1024.0 / 48000, false, {}},
    {"aac_16k_mka",
     {"--codec", "aac", "--rate", "16000"},
     "a.mka",
     "aac",
     16000,
     1,
     0.064,
     true,
     {}},
    {"opus_ogg", {"--codec", "opus"}, "a.opus", "opus", 48000, 1, 0.02, true, {}},
    {"opus_32k_ogg", {"--rate", "32000"}, "a.ogg", "opus", 48000, 1, 0.02, true, {}},
    {"opus_8k_mka",
     {"--codec", "opus", "--rate", "8000"},
     "a.mka",
     "opus",
     48000,
     1,
     0.02,
     true,
     {}},
    {"raw_bare",
     {"--rate", "16000", "--container", "bare"},
     "-",
     "pcm_s16le",
     16000,
     1,
     kPeriod,
     true,
     {"-f", "s16le", "-ar", "16000", "-ac", "1"}},
    {"g726_bare",
     {"--codec", "g726", "--container", "bare"},
     "-",
     "adpcm_g726le",
     8000,
     1,
     kPeriod,
     false,
     {"-f", "g726le", "-code_size", "4", "-ar", "8000"}},
    {"aac_bare", {"--codec", "aac"}, "-", "aac", 48000, 1, 1024.0 / 48000, false, {}},
    // Standard output gets a container players read from a pipe.
    {"raw_pipe_wav", {"--rate", "16000"}, "-", "pcm_s16le", 16000, 1, kPeriod, false, {}},
    {"g711_pipe_wav", {"--codec", "g711"}, "-", "pcm_mulaw", 8000, 1, kPeriod, false, {}},
    {"g726_pipe_wav",
     {"--codec", "g726", "--bitrate", "24000"},
     "-",
     "adpcm_g726",
     8000,
     1,
     kPeriod,
     false,
     {}},
    {"opus_pipe_ogg", {"--codec", "opus"}, "-", "opus", 48000, 1, 0.02, false, {}},
    {"aac_pipe_mka",
     {"--codec", "aac", "--container", "mka"},
     "-",
     "aac",
     48000,
     1,
     1024.0 / 48000,
     false,
     {}},
    // --container wins over the name.
    {"opus_named_bin_ogg",
     {"--codec", "opus", "--container", "ogg"},
     "a.bin",
     "opus",
     48000,
     1,
     0.02,
     true,
     {}},
    {"g726_named_wav_mka",
     {"--codec", "g726", "--container", "mka"},
     "a.wav",
     "adpcm_g726",
     8000,
     1,
     kPeriod,
     true,
     {}},
};

class RecordTest : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordTest, WritesTheToneInAFileThatPlayersOpen) {
  const RecordCase &c = GetParam();
  const TempFolder dir;
  const bool bare = std::string(c.output) == "-";
  const std::string path = dir / (bare ? "bare" : c.output);
  std::vector<std::string> args{"record", "--duration", std::to_string(kAskedSeconds)};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(bare ? "-" : path);

  const Outcome result = run(under_daemon(args));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "") << "no progress or chatter when stderr is no terminal";
  if (bare)
    write_file(path, result.out);
  else
    EXPECT_EQ(result.out, "");

  auto info = probe(path, c.bare_as);
  EXPECT_EQ(info["codec_name"], c.codec);
  EXPECT_EQ(info["sample_rate"], std::to_string(c.rate));
  EXPECT_EQ(info["channels"], std::to_string(c.channels));
  if (c.states_duration) {
    EXPECT_NEAR(std::atof(info["format.duration"].c_str()), kAskedSeconds, c.frame_seconds);
  }

  // Matroska carries bare AAC frames, described once by the stream's
  // configuration; an ADTS header left in every packet confuses players.
  if (std::string(c.codec) == "aac" && path.ends_with(".mka")) {
    EXPECT_FALSE(first_packet_start(path).starts_with("fff"));
  }

  const auto decoded = decode(path, c.rate, c.bare_as);
  EXPECT_NEAR(static_cast<double>(decoded.size()) / c.rate, kAskedSeconds, c.frame_seconds);
  expect_tone(decoded, c.rate);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RecordTest, testing::ValuesIn(kRecordCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The daemon's tone starts at phase zero, so the decoded file does too once
// the decoder has dropped the encoder's delay, which the file's pre-skip
// states: a pre-skip that misses it by the 312 samples of that delay
// starts 1.8 rad off at 660 Hz. The delay is the same at every input rate.
class RecordOpusStart : public testing::TestWithParam<const char *> {};

TEST_P(RecordOpusStart, IsTheTonesFirstSample) {
  const TempFolder dir;
  const Outcome result = run(under_daemon(
      {"record", "--codec", "opus", "--rate", GetParam(), "--duration", "0.5", dir / "a.opus"}));
  ASSERT_EQ(result.status, 0) << result.err;
  const auto decoded = decode(dir / "a.opus", 48000);
  ASSERT_GT(decoded.size(), 960u);
  const std::span<const std::int16_t> first_20ms(decoded.data(), 960);
  EXPECT_NEAR(tone_phase(first_20ms, 48000, kToneHz), 0, 0.2);
}

INSTANTIATE_TEST_SUITE_P(Rates, RecordOpusStart, testing::Values("8000", "16000", "48000"),
                         [](const auto &info) { return std::string(info.param); });

TEST(RecordFrames, WritesExactlyTheFramesAskedFor) {
  const TempFolder dir;
  const Outcome ogg = run(under_daemon({"record", "--frames", "7", dir / "a.opus"}));
  ASSERT_EQ(ogg.status, 0) << ogg.err;
  EXPECT_EQ(probe(dir / "a.opus")["nb_read_packets"], "7");

  // Bare raw frames: 5 periods of 32 ms at 16000 Hz, two bytes a sample.
  const Outcome bare =
      run(under_daemon({"record", "--rate", "16000", "--frames", "5", "--container", "bare", "-"},
                       {"--fast", "--period-ms=32"}));
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out.size(), 5u * 512 * 2);
}

// The daemon drops the connection after 10 frames: the tool says why, with
// the library's message, and the file still holds all 10.
// A peer whose raw frames hold one byte each, half a sample: samples are
// counted whole across frames, so --duration ends the recording, with
// exactly the samples asked for in the file.
TEST(RecordOddFrames, HalfSamplesCountAcrossFrames) {
  const TempFolder dir;
  std::vector<test::Reply> replies(400, test::frame(1, 0));
  replies.push_back(test::close_at_once());
  test::FakeDaemon daemon(test::serving(replies));
  ASSERT_TRUE(daemon.listening());
  const Outcome result = Process({kCli, "record", "--codec", "raw", "--duration", "0.002",
                                  "--container", "bare", dir / "a.raw"})
                             .wait(std::chrono::seconds(20));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir / "a.raw").size(), 96u * 2) << "0.002 s at 48000 Hz is 96 samples";
}

// Raw frames of an odd number of bytes: the container gets whole samples,
// a sample split across frames once it is whole, so that decoding gives
// the peer's bytes in order, never a sample shifted by a byte.
TEST(RecordOddFrames, SplitSamplesAreWrittenWhole) {
  const TempFolder dir;
  constexpr std::size_t kFrameBytes = 6143;
  constexpr std::size_t kFrames = 8;
  std::vector<test::Reply> replies(kFrames, test::frame(kFrameBytes, 0));
  replies.push_back(test::close_at_once());
  test::FakeDaemon daemon(test::serving(replies));
  ASSERT_TRUE(daemon.listening());
  const Outcome result =
      Process({kCli, "record", "--codec", "raw", dir / "a.mka"}).wait(std::chrono::seconds(20));
  EXPECT_EQ(result.status, 0) << result.err;
  std::string sent;
  for (std::size_t i = 0; i < kFrames; ++i) {
    const auto payload = test::FakeDaemon::payload(i, kFrameBytes);
    sent.append(payload.begin(), payload.end());
  }
  sent.resize(sent.size() / 2 * 2);
  const Outcome decoded = run({kFfmpeg, "-v", "error", "-i", dir / "a.mka", "-f", "s16le", "-"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(decoded.out.size(), sent.size());
  EXPECT_TRUE(decoded.out == sent) << "the samples after a split one are not the peer's";
}

// A peer's third frame is no Opus packet (the scripted payload's first
// bytes claim six 60 ms frames, more than a packet may hold): the recording
// ends there, saying which frame and what the file keeps, and the file holds
// the two before it.
TEST(RecordOddFrames, APacketTheCodecCannotHoldEndsTheRecording) {
  const TempFolder dir;
  test::FakeDaemon daemon(test::serving(std::vector<test::Reply>(5, test::frame(100, 0))));
  ASSERT_TRUE(daemon.listening());
  const Outcome result =
      Process({kCli, "record", "--codec", "opus", dir / "a.mka"}).wait(std::chrono::seconds(20));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "zelaudio: frame 3 from the media daemon is a malformed Opus packet; the file keeps "
            "0.03 s\n");
  const Outcome check = run({kFfmpeg, "-v", "error", "-i", dir / "a.mka", "-f", "null", "-"});
  EXPECT_EQ(check.status, 0) << check.err;
}

struct LostStreamCase {
  const char *name;
  std::vector<std::string> limit;
  std::string said;  // after "zelaudio: "
};

class RecordLostStream : public testing::TestWithParam<LostStreamCase> {};

// A stream that the daemon ends before the limit asked for: the file is
// finished with what arrived, and the tool says that the stream ended early,
// how far it came and what the file keeps, and fails.
TEST_P(RecordLostStream, FinishesTheFileAndSaysItEndedEarly) {
  const TempFolder dir;
  std::vector<std::string> args{"record"};
  args.insert(args.end(), GetParam().limit.begin(), GetParam().limit.end());
  args.push_back(dir / "a.wav");
  const Outcome result = run(under_daemon(args, {"--fast", "--fault-close-after=10"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "zelaudio: " + GetParam().said + "\n");
  EXPECT_TRUE(wav_sizes_match(read_file(dir / "a.wav")));
  EXPECT_EQ(decode(dir / "a.wav", 48000).size(), 10u * 3072);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RecordLostStream,
    testing::Values(LostStreamCase{"duration",
                                   {"--duration", "5"},
                                   "the media daemon ended the stream early, after 0.64 s of the "
                                   "5.0 s asked for; the file keeps 0.64 s"},
                    LostStreamCase{"frames",
                                   {"--frames", "20"},
                                   "the media daemon ended the stream early, after 10 of the 20 "
                                   "frames asked for; the file keeps 0.64 s"}),
    [](const auto &info) { return std::string(info.param.name); });

struct CutCase {
  const char *name;
  std::vector<std::string> options;
  const char *output;
  int rate;             // decoded at
  std::size_t samples;  // in the ten whole frames before the cut
  const char *bytes;    // "R of N", a regular expression
  const char *keeps;    // seconds, a regular expression
};

class RecordCutFrame : public testing::TestWithParam<CutCase> {};

// The daemon cuts the eleventh frame short: audio was lost, so the
// recording fails whatever was asked, says which frame and how much of it
// came, and the file is finished with the ten whole frames before it.
TEST_P(RecordCutFrame, FailsNamingTheFrameAndFinishesTheFile) {
  const CutCase &c = GetParam();
  const TempFolder dir;
  std::vector<std::string> args{"record"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(dir / c.output);
  const Outcome result = run(under_daemon(args, {"--fast", "--fault-cut-payload=10"}));
  EXPECT_EQ(result.status, 1);
  const std::regex said(std::string("zelaudio: frame 11 from the media daemon was cut short \\(") +
                        c.bytes + " bytes\\); the file keeps " + c.keeps + " s\n");
  EXPECT_TRUE(std::regex_match(result.err, said)) << result.err;
  const Outcome check = run({kFfmpeg, "-v", "error", "-i", dir / c.output, "-f", "null", "-"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(decode(dir / c.output, c.rate).size(), c.samples);
}

constexpr char kAnyBytes[] = "\\d+ of \\d+";

INSTANTIATE_TEST_SUITE_P(
    Containers, RecordCutFrame,
    testing::Values(
        CutCase{"raw_wav", {"--codec", "raw"}, "a.wav", 48000, 10 * 3072, "3072 of 6144", "0[.]64"},
        CutCase{"raw_wav_duration",
                {"--codec", "raw", "--duration", "5"},
                "a.wav",
                48000,
                10 * 3072,
                "3072 of 6144",
                "0[.]64"},
        CutCase{"g711_wav_frames",
                {"--codec", "g711", "--frames", "20"},
                "a.wav",
                8000,
                10 * 512,
                "256 of 512",
                "0[.]64"},
        CutCase{"aac_adts", {"--codec", "aac"}, "a.aac", 48000, 10 * 1024, kAnyBytes, "0[.]21"},
        // Decoded less the encoder's pre-skip of 312 samples.
        CutCase{
            "opus_ogg", {"--codec", "opus"}, "a.opus", 48000, 10 * 960 - 312, kAnyBytes, "0[.]20"}),
    [](const auto &info) { return std::string(info.param.name); });

// A frame of no bytes is no frame for the library; the recording goes on.
TEST(RecordEmptyFrames, AreSkipped) {
  const TempFolder dir;
  const Outcome result = run(under_daemon({"record", "--frames", "10", dir / "a.opus"},
                                          {"--fast", "--fault-empty-every=3"}));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(probe(dir / "a.opus")["nb_read_packets"], "10");
}

// What `zelaudio record ... - | ffprobe -` shows, through a real pipe.
TEST(RecordPipe, OpusToFfprobeIsATwoSecondOpusStream) {
  const TempFolder dir;
  std::string command;
  for (const auto &word : under_daemon({"record", "--codec", "opus", "--duration", "2", "-"}))
    command += "'" + word + "' ";
  command += "| '" + kFfprobe +
             "' -v error -count_packets -show_entries stream=codec_name,nb_read_packets "
             "-of flat - ; echo \"status=${PIPESTATUS[0]}\"";
  const Outcome result = run({"/bin/bash", "-c", command});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // 100 packets of 20 ms.
  EXPECT_EQ(result.out,
            "streams.stream.0.codec_name=\"opus\"\nstreams.stream.0.nb_read_packets=\"100\"\n"
            "status=0\n");
}

// A-law from a daemon set to it: labelled so, and so decoded at its level.
TEST(RecordG711Law, LabelsTheFileWithTheDevicesLaw) {
  for (const char *file : {"a.wav", "a.mka"}) {
    const TempFolder dir;
    const std::string path = dir / file;
    const Outcome result =
        run(under_daemon({"record", "--codec", "g711", "--g711-law", "a", "--duration", "1", path},
                         {"--fast", "--g711-law=a"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(probe(path)["codec_name"], "pcm_alaw") << file;
    expect_tone(decode(path, 8000), 8000);
  }
}

// A name is a path: nothing in it picks a protocol.
TEST(RecordNames, AreOnlyPaths) {
  const TempFolder dir;
  const Outcome pipe = run(under_daemon({"record", "--frames", "3", "pipe:1.wav"}), {}, dir.path());
  ASSERT_EQ(pipe.status, 0) << pipe.err;
  EXPECT_EQ(pipe.out, "") << "nothing on standard output";
  EXPECT_EQ(probe(dir / "pipe:1.wav")["codec_name"], "pcm_s16le");

  // A URL's parts are folders; without them the file cannot be made.
  const std::string url = "tcp://127.0.0.1:9/x.wav";
  const Outcome missing = run(under_daemon({"record", "--frames", "3", url}), {}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "zelaudio: cannot create " + url + ": No such file or directory\n");
  ASSERT_EQ(g_mkdir_with_parents((dir / "tcp:/127.0.0.1:9").c_str(), 0755), 0);
  const Outcome made = run(under_daemon({"record", "--frames", "3", url}), {}, dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(probe(dir / url)["codec_name"], "pcm_s16le");
}

// A file input without --loop: the daemon ends the stream, and an
// open-ended recording ends with it, finished and successful.
TEST(RecordStreamEnd, FinishesAndSaysSo) {
  const TempFolder dir;
  std::vector<std::int16_t> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(32767 * std::pow(10, kToneDbfs / 20) *
                                        std::sin(2 * std::numbers::pi * kToneHz * i / 48000));
  write_wav(dir / "in.wav", 48000, 1, tone);
  const Outcome result =
      run(under_daemon({"record", dir / "a.wav"}, {"--fast", "--input=file:" + dir / "in.wav"}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.err.starts_with("zelaudio: the media daemon ended the stream after "))
      << result.err;
  const auto keeps = result.err.find("; the file keeps ");
  ASSERT_NE(keeps, std::string::npos) << "what the file keeps is not said: " << result.err;
  EXPECT_NEAR(std::atof(result.err.c_str() + keeps + 17), 1.0, kPeriod) << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
  EXPECT_TRUE(wav_sizes_match(read_file(dir / "a.wav")));
  const auto decoded = decode(dir / "a.wav", 48000);
  EXPECT_NEAR(static_cast<double>(decoded.size()) / 48000, 1.0, kPeriod);
}

bool wait_for_file(const std::string &path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct StopCase {
  const char *name;
  const char *file;
  int signal;
  double frame_seconds;
  int times = 1;  // a second signal comes while the file is being finished
};

const StopCase kStopCases[] = {
    {"wav_sigint", "a.wav", SIGINT, kPeriod},
    {"ogg_sigterm", "a.opus", SIGTERM, 0.02},
    {"mka_sigint", "a.mka", SIGINT, kPeriod},
    {"mka_sighup", "a.mka", SIGHUP, kPeriod},
    {"wav_sigquit", "a.wav", SIGQUIT, kPeriod},
    {"wav_sigint_twice", "a.wav", SIGINT, kPeriod, 2},
    {"ogg_sigterm_twice", "a.opus", SIGTERM, 0.02, 2},
};

class StopTest : public testing::TestWithParam<StopCase> {};

// An open-ended recording at the daemon's real pace, stopped by a signal:
// the file is finished, so its stated length is the audio it holds.
TEST_P(StopTest, SignalFinishesTheFile) {
  const StopCase &c = GetParam();
  const TempFolder dir;
  const std::string path = dir / c.file;
  Process recording(under_daemon({"record", path}, {}));
  ASSERT_TRUE(wait_for_file(path, std::chrono::seconds(20))) << "the recording never started";
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (int i = 0; i < c.times; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    recording.send_signal(c.signal);  // the runner passes it on to the tool
  }
  const Outcome result = recording.wait(std::chrono::seconds(20));
  ASSERT_EQ(result.status, 0) << result.err;

  if (path.ends_with(".wav")) {
    EXPECT_TRUE(wav_sizes_match(read_file(path))) << "the WAV header was not finished";
  }
  if (path.ends_with(".opus")) {
    EXPECT_EQ(ogg_page_fault(read_file(path)), "");
  }
  auto info = probe(path);
  const double stated = std::atof(info["format.duration"].c_str());
  EXPECT_GT(stated, 0.3);
  EXPECT_LT(stated, 20.0);
  const int rate = std::atoi(info["sample_rate"].c_str());
  ASSERT_GT(rate, 0);
  const auto decoded = decode(path, rate);
  EXPECT_NEAR(static_cast<double>(decoded.size()) / rate, stated, c.frame_seconds);
  expect_tone(decoded, rate);
}

INSTANTIATE_TEST_SUITE_P(Containers, StopTest, testing::ValuesIn(kStopCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Reads a terminal's output until every writer has gone.
std::string drain(int master) {
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      return text;  // EIO once the last writer closed
  }
}

TEST(RecordProgress, ShowsOneRedrawnLineOnATerminal) {
  const TempFolder dir;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  std::string shown;
  std::thread reader([&] { shown = drain(master); });
  const Outcome result =
      Process(under_daemon({"record", "--frames", "20", dir / "a.wav"}), {}, {}, terminal).wait();
  reader.join();
  close(master);
  ASSERT_EQ(result.status, 0);
  EXPECT_NE(shown.find("\rrecording "), std::string::npos) << shown;
  EXPECT_NE(shown.find("20 frames"), std::string::npos) << shown;
  EXPECT_NE(shown.find("kbit/s"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\n'), shown.size() - 1) << "one line, ended once: " << shown;
}

}  // namespace
}  // namespace zelaudio::cli_test
