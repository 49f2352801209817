// The capture device through alsa-lib, as programs use it, against the
// stand-in daemon: what it offers without a daemon, every access mode
// sample for sample against the daemon's tone, the poll descriptor, the
// positions, overruns and their recovery, a daemon that stalls, dies or is
// not there, and many opens that leave nothing behind.
#include <poll.h>
#include <unistd.h>
#include <zelaudio.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "alsa_support.h"
#include "heap_probe.h"
#include "test_namespace.h"

namespace zelaudio::test {
namespace {

using std::chrono::duration_cast;

// The stand-in daemon's tone, sample for sample: a sine that starts at phase
// zero with each stream's first sample.
std::int16_t tone_sample(std::uint64_t n, int rate) {
  const double peak = 32767.0 * std::pow(10.0, -6.0 / 20.0);
  return static_cast<std::int16_t>(std::lround(peak * std::sin(2 * M_PI * kToneHz * n / rate)));
}

// Fails unless `samples` are the stream's first samples.
void expect_stream_start(const std::vector<std::int16_t> &samples, int rate) {
  std::size_t wrong = 0, first_wrong = 0;
  for (std::size_t n = 0; n < samples.size(); ++n)
    if (std::abs(samples[n] - tone_sample(n, rate)) > 1 && wrong++ == 0) first_wrong = n;
  EXPECT_EQ(wrong, 0u) << "of " << samples.size() << " samples, the first at " << first_wrong;
}

long long ms_since(Clock::time_point start) {
  return duration_cast<milliseconds>(Clock::now() - start).count();
}

std::vector<pollfd> descriptors(snd_pcm_t *pcm) {
  std::vector<pollfd> fds(static_cast<std::size_t>(snd_pcm_poll_descriptors_count(pcm)));
  EXPECT_EQ(snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(fds.size())),
            static_cast<int>(fds.size()));
  return fds;
}

// Waits up to `limit` for the PCM's descriptors; its revents, or 0.
unsigned short poll_pcm(snd_pcm_t *pcm, std::vector<pollfd> &fds, int limit_ms) {
  if (poll(fds.data(), fds.size(), limit_ms) <= 0) return 0;
  unsigned short revents = 0;
  EXPECT_EQ(snd_pcm_poll_descriptors_revents(pcm, fds.data(), fds.size(), &revents), 0);
  return revents;
}

// Reads `frames` frames with snd_pcm_readi; fails the test on an error.
std::vector<std::int16_t> read_blocking(snd_pcm_t *pcm, std::size_t frames) {
  std::vector<std::int16_t> samples(frames);
  for (std::size_t done = 0; done < frames;) {
    const snd_pcm_sframes_t n =
        snd_pcm_readi(pcm, &samples[done], std::min<std::size_t>(300, frames - done));
    if (n < 0) {
      ADD_FAILURE() << "read: " << snd_strerror(static_cast<int>(n));
      return {};
    }
    done += static_cast<std::size_t>(n);
  }
  return samples;
}

// Reads in non-blocking mode, waiting in poll(); every wake-up must find at
// least avail_min frames, and never more than the buffer holds.
std::vector<std::int16_t> read_polling(snd_pcm_t *pcm, std::size_t frames,
                                       snd_pcm_uframes_t avail_min, snd_pcm_uframes_t buffer) {
  std::vector<std::int16_t> samples(frames);
  std::vector<pollfd> fds = descriptors(pcm);
  for (std::size_t done = 0; done < frames;) {
    const unsigned short revents = poll_pcm(pcm, fds, 5000);
    if (revents == 0) continue;
    EXPECT_EQ(revents, POLLIN) << "after " << done << " frames";
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
    EXPECT_GE(avail, static_cast<snd_pcm_sframes_t>(avail_min)) << "readable too early";
    EXPECT_LE(avail, static_cast<snd_pcm_sframes_t>(buffer)) << "more than the buffer";
    const snd_pcm_sframes_t n =
        snd_pcm_readi(pcm, &samples[done], std::min<std::size_t>(avail, frames - done));
    if (n < 0) {
      ADD_FAILURE() << "read: " << snd_strerror(static_cast<int>(n));
      return {};
    }
    done += static_cast<std::size_t>(n);
  }
  return samples;
}

// Reads through the mmap areas.
std::vector<std::int16_t> read_mmap(snd_pcm_t *pcm, std::size_t frames) {
  std::vector<std::int16_t> samples(frames);
  for (std::size_t done = 0; done < frames;) {
    const int waited = snd_pcm_wait(pcm, 5000);
    if (waited < 0) {
      ADD_FAILURE() << "wait: " << snd_strerror(waited);
      return {};
    }
    snd_pcm_avail_update(pcm);
    const snd_pcm_channel_area_t *areas;
    snd_pcm_uframes_t offset, n = frames - done;
    const int err = snd_pcm_mmap_begin(pcm, &areas, &offset, &n);
    if (err < 0) {
      ADD_FAILURE() << "mmap_begin: " << snd_strerror(err);
      return {};
    }
    const auto *base = static_cast<const std::uint8_t *>(areas[0].addr);
    for (snd_pcm_uframes_t i = 0; i < n; ++i)
      samples[done + i] = *reinterpret_cast<const std::int16_t *>(
          base + (areas[0].first + (offset + i) * areas[0].step) / 8);
    EXPECT_EQ(snd_pcm_mmap_commit(pcm, offset, n), static_cast<snd_pcm_sframes_t>(n));
    done += n;
  }
  return samples;
}

class PcmTest : public AlsaTest {};

// ---- Without a daemon ------------------------------------------------------

// Everything the device offers comes from the library's capability queries
// for raw PCM, and setting it up needs no daemon.
TEST_F(PcmTest, OffersTheLibrarysRawCapabilitiesWithoutADaemon) {
  PcmPtr pcm = open_capture();
  ASSERT_TRUE(pcm);
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  ASSERT_GE(snd_pcm_hw_params_any(pcm.get(), hw), 0);
  EXPECT_EQ(snd_pcm_hw_params_test_format(pcm.get(), hw, SND_PCM_FORMAT_S16_LE), 0);
  for (snd_pcm_format_t other : {SND_PCM_FORMAT_S16_BE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_U8})
    EXPECT_LT(snd_pcm_hw_params_test_format(pcm.get(), hw, other), 0) << snd_pcm_format_name(other);
  unsigned min_channels = 0, max_channels = 0;
  snd_pcm_hw_params_get_channels_min(hw, &min_channels);
  snd_pcm_hw_params_get_channels_max(hw, &max_channels);
  EXPECT_EQ(min_channels, 1u);
  EXPECT_EQ(max_channels, 1u) << "the source is mono";

  gint *rates = nullptr;
  const gint count = zel_audio_get_samplerates(&rates, ZEL_AUDIO_CODEC_RAW, nullptr);
  ASSERT_GT(count, 0);
  std::vector<unsigned> offered(rates, rates + count);
  g_free(rates);
  for (unsigned rate = 4000; rate <= 96000; rate += 4000) {
    const bool listed = std::find(offered.begin(), offered.end(), rate) != offered.end();
    EXPECT_EQ(snd_pcm_hw_params_test_rate(pcm.get(), hw, rate, 0) == 0, listed) << rate;
  }
  EXPECT_LT(snd_pcm_hw_params_test_rate(pcm.get(), hw, 44100, 0), 0);

  for (unsigned rate : offered) {
    EXPECT_EQ(configure(pcm.get(), {.rate = rate}), 0) << rate;
    EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_PREPARED);
  }
}

TEST_F(PcmTest, RefusesPlaybackWithAClearError) {
  AlsaMessages messages;
  snd_pcm_t *pcm = nullptr;
  EXPECT_EQ(snd_pcm_open(&pcm, "zelaudio", SND_PCM_STREAM_PLAYBACK, 0), -ENOTSUP);
  EXPECT_NE(messages.text().find("capture device"), std::string::npos) << messages.text();
}

struct NamingCase {
  const char *label;
  const char *name;
  const char *definitions;      // added to the configuration
  std::vector<unsigned> rates;  // empty: the open fails with -EINVAL
  const char *message;          // in what ALSA reports when it fails
};

class Naming : public PcmTest, public testing::WithParamInterface<NamingCase> {};

// A source and a rate, as device arguments and in a definition of one's own.
TEST_P(Naming, SelectsSourceAndRate) {
  const NamingCase &c = GetParam();
  use_config(c.definitions);
  AlsaMessages messages;
  snd_pcm_t *raw = nullptr;
  const int err = snd_pcm_open(&raw, c.name, SND_PCM_STREAM_CAPTURE, 0);
  PcmPtr pcm(err == 0 ? raw : nullptr);
  if (c.rates.empty()) {
    EXPECT_EQ(err, -EINVAL);
    EXPECT_NE(messages.text().find(c.message), std::string::npos) << messages.text();
    return;
  }
  ASSERT_EQ(err, 0) << snd_strerror(err) << "\n" << messages.text();
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  ASSERT_GE(snd_pcm_hw_params_any(pcm.get(), hw), 0);
  std::vector<unsigned> offered;
  for (unsigned rate : {8000u, 16000u, 32000u, 48000u})
    if (snd_pcm_hw_params_test_rate(pcm.get(), hw, rate, 0) == 0) offered.push_back(rate);
  EXPECT_EQ(offered, c.rates);
}

INSTANTIATE_TEST_SUITE_P(
    Pcm, Naming,
    testing::Values(
        NamingCase{"plain", "zelaudio", "", {8000, 16000, 32000, 48000}, ""},
        NamingCase{"rate", "zelaudio:RATE=16000", "", {16000}, ""},
        NamingCase{"source_rate", "zelaudio:SOURCE=1,RATE=8000", "", {8000}, ""},
        NamingCase{"positional", "zelaudio:1,32000", "", {32000}, ""},
        NamingCase{
            "definition", "mine", "pcm.mine { type zelaudio source 1 rate 48000 }\n", {48000}, ""},
        NamingCase{"unknown_rate", "zelaudio:RATE=44100", "", {}, "rate 44100"},
        NamingCase{"unknown_source", "zelaudio:SOURCE=2", "", {}, "source 2"},
        NamingCase{"unknown_field",
                   "bad",
                   "pcm.bad { type zelaudio colour 1 }\n",
                   {},
                   "unknown field colour"}),
    [](const testing::TestParamInfo<NamingCase> &info) { return std::string(info.param.label); });

// No daemon: the start fails at once, and ALSA's message names the socket.
TEST_F(PcmTest, StartWithoutADaemonFailsNamingTheSocket) {
  PcmPtr pcm = open_capture();
  ASSERT_TRUE(pcm);
  ASSERT_EQ(configure(pcm.get(), {}), 0);
  AlsaMessages messages;
  const Clock::time_point start = Clock::now();
  std::int16_t samples[256];
  EXPECT_EQ(snd_pcm_readi(pcm.get(), samples, 256), -ECONNREFUSED);
  EXPECT_LT(ms_since(start), 1000);
  EXPECT_NE(messages.text().find(kDaemonSocketPath), std::string::npos) << messages.text();
  EXPECT_EQ(snd_pcm_start(pcm.get()), -ECONNREFUSED);
}

// ---- Reading -----------------------------------------------------------------

enum class Reader { kBlocking, kPolling, kMmap };

struct ReadCase {
  const char *name;
  Reader reader;
  PcmSetup setup;
};

class Reads : public PcmTest, public testing::WithParamInterface<ReadCase> {};

// Half a second in each access mode and a range of periods and buffers (a
// daemon frame is 64 ms): the stream's samples, none lost or repeated.
TEST_P(Reads, GiveTheStreamSampleForSample) {
  const ReadCase &c = GetParam();
  start_daemon({});
  PcmPtr pcm = open_capture("zelaudio", c.reader == Reader::kPolling ? SND_PCM_NONBLOCK : 0);
  ASSERT_TRUE(pcm);
  ASSERT_EQ(configure(pcm.get(), c.setup), 0);
  const std::size_t frames = c.setup.rate / 2;
  std::vector<std::int16_t> samples;
  if (c.reader == Reader::kBlocking) {
    samples = read_blocking(pcm.get(), frames);
  } else {
    ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
    samples =
        c.reader == Reader::kPolling
            ? read_polling(pcm.get(), frames,
                           c.setup.avail_min ? c.setup.avail_min : c.setup.period, c.setup.buffer)
            : read_mmap(pcm.get(), frames);
  }
  ASSERT_EQ(samples.size(), frames);
  expect_stream_start(samples, static_cast<int>(c.setup.rate));
}

INSTANTIATE_TEST_SUITE_P(
    Pcm, Reads,
    testing::Values(
        ReadCase{"blocking_8k", Reader::kBlocking, {.rate = 8000, .period = 160, .buffer = 640}},
        ReadCase{"blocking_16k", Reader::kBlocking, {.rate = 16000}},
        ReadCase{
            "blocking_32k_tiny", Reader::kBlocking, {.rate = 32000, .period = 32, .buffer = 64}},
        ReadCase{"blocking_48k_large",
                 Reader::kBlocking,
                 {.rate = 48000, .period = 12000, .buffer = 48000}},
        ReadCase{"polling_16k", Reader::kPolling, {.rate = 16000, .period = 512, .buffer = 4096}},
        ReadCase{"polling_16k_buffer_below_a_frame",
                 Reader::kPolling,
                 {.rate = 16000, .period = 64, .buffer = 256}},
        ReadCase{"polling_48k_avail_min_above_a_frame",
                 Reader::kPolling,
                 {.rate = 48000, .period = 1024, .buffer = 16384, .avail_min = 7000}},
        ReadCase{
            "mmap_16k", Reader::kMmap, {.access = SND_PCM_ACCESS_MMAP_INTERLEAVED, .rate = 16000}},
        ReadCase{"mmap_noninterleaved_8k",
                 Reader::kMmap,
                 {.access = SND_PCM_ACCESS_MMAP_NONINTERLEAVED,
                  .rate = 8000,
                  .period = 100,
                  .buffer = 300}}),
    [](const testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// ---- The poll descriptor ---------------------------------------------------------

// Prepared but not started, the descriptor is not readable; started, it is
// readable only once avail_min frames are there, and no longer once they
// were read.
TEST_F(PcmTest, PollDescriptorIsReadableExactlyWithAvailMinFrames) {
  start_daemon({});
  PcmPtr pcm = open_capture("zelaudio", SND_PCM_NONBLOCK);
  ASSERT_TRUE(pcm);
  constexpr snd_pcm_uframes_t kAvailMin = 1500;  // more than a daemon frame
  ASSERT_EQ(configure(pcm.get(), {.period = 500, .buffer = 8000, .avail_min = kAvailMin}), 0);
  std::vector<pollfd> fds = descriptors(pcm.get());
  EXPECT_EQ(poll(fds.data(), fds.size(), 300), 0) << "readable while only prepared";

  ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
  std::vector<std::int16_t> buffer(8000);
  for (int wake = 0; wake < 4; ++wake) {
    ASSERT_EQ(poll_pcm(pcm.get(), fds, 5000), POLLIN) << "wake-up " << wake;
    const snd_pcm_sframes_t avail = snd_pcm_avail(pcm.get());
    EXPECT_GE(avail, static_cast<snd_pcm_sframes_t>(kAvailMin));
    ASSERT_EQ(snd_pcm_readi(pcm.get(), buffer.data(), avail), avail);
    EXPECT_EQ(poll(fds.data(), fds.size(), 0), 0) << "still readable with nothing to read";
    EXPECT_EQ(snd_pcm_readi(pcm.get(), buffer.data(), 1), -EAGAIN);
  }
}

// ---- Positions ---------------------------------------------------------------------

// What status, avail and delay say agrees, and the hardware pointer (what
// was read plus what is available) only moves forward, no faster than the
// daemon's clock.
TEST_F(PcmTest, PositionsAgreeWithWhatWasDelivered) {
  start_daemon({});
  PcmPtr pcm = open_capture();
  ASSERT_TRUE(pcm);
  constexpr unsigned kRate = 16000;
  ASSERT_EQ(configure(pcm.get(), {.rate = kRate, .period = 400, .buffer = 8000}), 0);
  // The daemon's clock starts when it accepts the stream, during the start.
  const Clock::time_point started = Clock::now();
  ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
  snd_pcm_status_t *status;
  snd_pcm_status_alloca(&status);
  std::uint64_t read = 0, hardware = 0;
  std::vector<std::int16_t> samples;
  for (int step = 0; step < 8; ++step) {
    std::this_thread::sleep_for(milliseconds(70));
    ASSERT_EQ(snd_pcm_status(pcm.get(), status), 0);
    const snd_pcm_uframes_t avail = snd_pcm_status_get_avail(status);
    EXPECT_EQ(snd_pcm_status_get_state(status), SND_PCM_STATE_RUNNING);
    EXPECT_EQ(snd_pcm_status_get_delay(status), static_cast<snd_pcm_sframes_t>(avail));
    snd_pcm_sframes_t delay = -1;
    ASSERT_EQ(snd_pcm_delay(pcm.get(), &delay), 0);
    EXPECT_GE(delay, static_cast<snd_pcm_sframes_t>(avail)) << "delay behind avail";
    EXPECT_GE(read + avail, hardware) << "the hardware pointer went back";
    hardware = read + avail;
    const double elapsed =
        duration_cast<std::chrono::duration<double>>(Clock::now() - started).count();
    EXPECT_LE(static_cast<double>(hardware), elapsed * kRate + 1) << "ahead of the clock";

    std::vector<std::int16_t> chunk(avail / 2 + 1);
    const snd_pcm_sframes_t n = snd_pcm_readi(pcm.get(), chunk.data(), chunk.size());
    ASSERT_GT(n, 0);
    read += static_cast<std::uint64_t>(n);
    samples.insert(samples.end(), chunk.begin(), chunk.begin() + n);
  }
  EXPECT_GT(hardware, kRate / 4) << "the pointer hardly moved";
  expect_stream_start(samples, kRate);
}

// ---- Overruns -------------------------------------------------------------------

enum class Recovery { kPrepare, kRecover, kDropPrepareStart, kPreparePoll };

struct OverrunCase {
  const char *name;
  Recovery recovery;
};

class Overrun : public PcmTest, public testing::WithParamInterface<OverrunCase> {};

// An application that stops reading for longer than its buffer gets -EPIPE,
// and capture resumes after the recovery programs use: a prepare and a read
// without a start, snd_pcm_recover, a drop and an explicit start, or a
// prepare and a start and a wait in poll().
TEST_P(Overrun, GivesEpipeAndResumes) {
  const OverrunCase &c = GetParam();
  start_daemon({});
  PcmPtr pcm = open_capture();
  ASSERT_TRUE(pcm);
  constexpr unsigned kRate = 16000;
  ASSERT_EQ(configure(pcm.get(), {.rate = kRate, .period = 512, .buffer = 2048}), 0);
  ASSERT_EQ(read_blocking(pcm.get(), 1024).size(), 1024u);
  std::this_thread::sleep_for(milliseconds(700));  // 5 buffers

  std::vector<std::int16_t> samples(512);
  EXPECT_EQ(snd_pcm_readi(pcm.get(), samples.data(), samples.size()), -EPIPE);
  EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_XRUN);
  switch (c.recovery) {
    case Recovery::kPrepare: ASSERT_EQ(snd_pcm_prepare(pcm.get()), 0); break;
    case Recovery::kRecover: ASSERT_EQ(snd_pcm_recover(pcm.get(), -EPIPE, 1), 0); break;
    case Recovery::kDropPrepareStart:
      ASSERT_EQ(snd_pcm_drop(pcm.get()), 0);
      ASSERT_EQ(snd_pcm_prepare(pcm.get()), 0);
      ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
      break;
    case Recovery::kPreparePoll: {
      ASSERT_EQ(snd_pcm_prepare(pcm.get()), 0);
      ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
      std::vector<pollfd> fds = descriptors(pcm.get());
      ASSERT_EQ(poll_pcm(pcm.get(), fds, 5000), POLLIN);
      break;
    }
  }
  // A new stream: its first samples again.
  expect_stream_start(read_blocking(pcm.get(), kRate / 4), kRate);
}

INSTANTIATE_TEST_SUITE_P(
    Pcm, Overrun,
    testing::Values(OverrunCase{"prepare_then_read", Recovery::kPrepare},
                    OverrunCase{"recover", Recovery::kRecover},
                    OverrunCase{"drop_prepare_start", Recovery::kDropPrepareStart},
                    OverrunCase{"prepare_start_poll", Recovery::kPreparePoll}),
    [](const testing::TestParamInfo<OverrunCase> &info) { return std::string(info.param.name); });

// A program that polls learns of the overrun from the descriptor.
TEST_F(PcmTest, PollReportsTheOverrun) {
  start_daemon({});
  PcmPtr pcm = open_capture("zelaudio", SND_PCM_NONBLOCK);
  ASSERT_TRUE(pcm);
  ASSERT_EQ(configure(pcm.get(), {.period = 256, .buffer = 1024}), 0);
  ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
  std::this_thread::sleep_for(milliseconds(500));
  std::vector<pollfd> fds = descriptors(pcm.get());
  EXPECT_EQ(poll_pcm(pcm.get(), fds, 5000), POLLERR);
  EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_XRUN);
  std::int16_t sample;
  EXPECT_EQ(snd_pcm_readi(pcm.get(), &sample, 1), -EPIPE);
}

// ---- A daemon that stalls, dies or is not there --------------------------------

// Drop, drain and close return at once even when the daemon stopped
// answering, and the device can be started again meanwhile.
TEST_F(PcmTest, DropAndCloseReturnPromptlyWhileThePullStalls) {
  start_daemon({"--fault-stall=pull"});
  PcmPtr pcm = open_capture("zelaudio", SND_PCM_NONBLOCK);
  ASSERT_TRUE(pcm);
  ASSERT_EQ(configure(pcm.get(), {}), 0);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
    std::int16_t samples[256];
    EXPECT_EQ(snd_pcm_readi(pcm.get(), samples, 256), -EAGAIN);
    std::vector<pollfd> fds = descriptors(pcm.get());
    EXPECT_EQ(poll(fds.data(), fds.size(), 200), 0) << "readable with nothing to read";
    Clock::time_point start = Clock::now();
    EXPECT_EQ(snd_pcm_drop(pcm.get()), 0);
    EXPECT_LT(ms_since(start), 500) << "drop";
    start = Clock::now();
    EXPECT_EQ(snd_pcm_prepare(pcm.get()), 0);
    EXPECT_LT(ms_since(start), 500) << "prepare";
  }
  // A capture drains at once: nothing more comes.
  ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(snd_pcm_drain(pcm.get()), 0);
  EXPECT_LT(ms_since(start), 500) << "drain";
  EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_SETUP);
  ASSERT_EQ(snd_pcm_prepare(pcm.get()), 0);
  ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
  start = Clock::now();
  pcm.reset();
  EXPECT_LT(ms_since(start), 500) << "close";
}

// A daemon that takes the open and never answers: the start fails in
// about a second, naming the socket; the close does not wait.
TEST_F(PcmTest, StartFailsWhenTheDaemonDoesNotAnswerTheOpen) {
  start_daemon({"--fault-stall=open"});
  PcmPtr pcm = open_capture();
  ASSERT_TRUE(pcm);
  ASSERT_EQ(configure(pcm.get(), {}), 0);
  AlsaMessages messages;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(snd_pcm_start(pcm.get()), -ETIMEDOUT);
  EXPECT_LT(ms_since(start), 1500);
  EXPECT_NE(messages.text().find(kDaemonSocketPath), std::string::npos) << messages.text();
  start = Clock::now();
  pcm.reset();
  EXPECT_LT(ms_since(start), 500) << "close";
}

struct GoneCase {
  const char *name;
  std::vector<std::string> daemon_options;
  bool kill;  // kill the daemon after the first read
  bool polling;
};

class DaemonGone : public PcmTest, public testing::WithParamInterface<GoneCase> {};

// What arrived is read, then a read error (-ENODEV or -EIO), never a hang
// nor an endless -EAGAIN.
TEST_P(DaemonGone, GivesAReadError) {
  const GoneCase &c = GetParam();
  start_daemon(c.daemon_options);
  PcmPtr pcm = open_capture("zelaudio", c.polling ? SND_PCM_NONBLOCK : 0);
  ASSERT_TRUE(pcm);
  ASSERT_EQ(configure(pcm.get(), {.period = 256, .buffer = 4096}), 0);
  ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
  std::vector<pollfd> fds = descriptors(pcm.get());
  if (c.polling) {
    ASSERT_EQ(poll_pcm(pcm.get(), fds, 5000), POLLIN);
  }
  std::vector<std::int16_t> samples(256);
  ASSERT_GT(snd_pcm_readi(pcm.get(), samples.data(), samples.size()), 0);
  if (c.kill) daemon_->kill_hard();
  const Clock::time_point start = Clock::now();
  snd_pcm_sframes_t result = 0;
  while (result >= 0 || result == -EAGAIN) {
    ASSERT_LT(ms_since(start), 5000) << "no error";
    if (c.polling) poll(fds.data(), fds.size(), 1000);
    result = snd_pcm_readi(pcm.get(), samples.data(), samples.size());
  }
  EXPECT_TRUE(result == -ENODEV || result == -EIO) << snd_strerror(static_cast<int>(result));
  const Clock::time_point closing = Clock::now();
  pcm.reset();
  EXPECT_LT(ms_since(closing), 500) << "close";
}

INSTANTIATE_TEST_SUITE_P(
    Pcm, DaemonGone,
    testing::Values(GoneCase{"killed", {}, true, false}, GoneCase{"killed_polling", {}, true, true},
                    GoneCase{"closed_after_frames", {"--fault-close-after=3"}, false, false},
                    GoneCase{
                        "closed_after_frames_polling", {"--fault-close-after=3"}, false, true}),
    [](const testing::TestParamInfo<GoneCase> &info) { return std::string(info.param.name); });

struct EndCase {
  const char *name;
  const char *fault;
  const char *said;  // in what alsa-lib reports
};

class StreamEnd : public PcmTest, public testing::WithParamInterface<EndCase> {};

// The daemon ends the stream after three frames, between frames or by
// cutting the fourth short: the three are read whole, then reads fail with
// ENODEV, and the message tells a frame cut short, which lost audio, from
// an end between frames.
TEST_P(StreamEnd, WholeFramesAreReadThenTheMessageSaysHowItEnded) {
  const EndCase &c = GetParam();
  start_daemon({c.fault});
  PcmPtr pcm = open_capture();
  ASSERT_TRUE(pcm);
  ASSERT_EQ(configure(pcm.get(), {.period = 256, .buffer = 8192}), 0);
  AlsaMessages messages;
  ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
  std::vector<std::int16_t> samples(256);
  std::size_t read = 0;
  snd_pcm_sframes_t result = 0;
  const Clock::time_point start = Clock::now();
  while (result >= 0) {
    ASSERT_LT(ms_since(start), 5000) << "no error";
    result = snd_pcm_readi(pcm.get(), samples.data(), samples.size());
    if (result > 0) read += static_cast<std::size_t>(result);
  }
  EXPECT_EQ(result, -ENODEV) << snd_strerror(static_cast<int>(result));
  EXPECT_EQ(read, 3u * 1024) << "three 64 ms frames at 16000 Hz";
  EXPECT_NE(messages.text().find(c.said), std::string::npos) << messages.text();
}

INSTANTIATE_TEST_SUITE_P(
    Pcm, StreamEnd,
    testing::Values(
        EndCase{"closed_between_frames", "--fault-close-after=3",
                "zelaudio: the stream from the media daemon at /var/run/kestrel/mdpsock "
                "ended: "},
        EndCase{"frame_cut_short", "--fault-cut-payload=3",
                "zelaudio: a frame from the media daemon at /var/run/kestrel/mdpsock "
                "was cut short, and the stream ended: Audio frame cut short: 1024 of "
                "2048 bytes arrived"}),
    [](const testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

// A missing frame now and then is not the end of the stream.
TEST_F(PcmTest, AnEmptyFrameIsNotTheEnd) {
  start_daemon({"--fault-empty-every=3"});
  PcmPtr pcm = open_capture();
  ASSERT_TRUE(pcm);
  ASSERT_EQ(configure(pcm.get(), {.rate = 8000}), 0);
  const std::vector<std::int16_t> samples = read_blocking(pcm.get(), 8000 * 64 * 5 / 1000);
  expect_stream_start(samples, 8000);
}

// ---- Resources ---------------------------------------------------------------------

int threads_now() {
  int count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// 1000 opens, starts, reads and closes leave descriptors, threads and heap
// as they were.
TEST_F(PcmTest, ManyOpensLeaveNothingBehind) {
  start_daemon({"--period-ms=2"});
  auto cycle = [this] {
    PcmPtr pcm = open_capture();
    ASSERT_TRUE(pcm);
    ASSERT_EQ(configure(pcm.get(), {.rate = 8000, .period = 16, .buffer = 2048}), 0);
    std::int16_t samples[16];
    ASSERT_EQ(snd_pcm_readi(pcm.get(), samples, 16), 16);
  };
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  const int descriptors_before = open_descriptors();
  const int threads_before = threads_now();
  const std::size_t heap_before = heap_in_use();
  for (int i = 0; i < 1000; ++i) ASSERT_NO_FATAL_FAILURE(cycle()) << "cycle " << i;
  // On a busy machine a close may have left a thread to finish its last
  // pull on its own, holding its stream's socket a moment longer.
  for (const Clock::time_point start = Clock::now();
       Clock::now() - start < std::chrono::seconds(5) &&
       (open_descriptors() != descriptors_before || threads_now() != threads_before);)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(open_descriptors(), descriptors_before);
  EXPECT_EQ(threads_now(), threads_before);
  const std::size_t heap_after = heap_in_use();
  EXPECT_LT(heap_after, heap_before + 64 * 1024) << heap_after - heap_before << " bytes more";
}

}  // namespace
}  // namespace zelaudio::test
