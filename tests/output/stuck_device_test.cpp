// Devices whose drivers answer what no plugin can: a write that keeps
// accepting 0 frames (alsa-lib itself would spin on a plugin that took
// nothing), and a suspended device whose resume says "not yet" for ever or
// "not supported" (alsa-lib reports every plugin's resume as done). This
// binary stands in for the driver at alsa-lib's boundary: its
// snd_pcm_writei, snd_pcm_resume and snd_pcm_prepare answer as the test
// says, and otherwise are alsa-lib's own.
#include <gtest/gtest.h>
#include <zelaudio.h>

extern "C" {
#include <alsa/asoundlib.h>
}

#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "alsa_config.h"

namespace {

bool takes_nothing = false;
int attempts = 0;
// While set, writes fail with -ESTRPIPE and a resume answers `resume_answer`;
// a prepare ends it. Written by the test's thread while no call runs.
std::atomic<bool> suspended = false;
int resume_answer = -EAGAIN;
std::atomic<int> resumes = 0;

template <typename Function>
Function alsa_own(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t *pcm, const void *buffer,
                                            snd_pcm_uframes_t size) {
  using Write = snd_pcm_sframes_t (*)(snd_pcm_t *, const void *, snd_pcm_uframes_t);
  static const auto alsa_write = alsa_own<Write>("snd_pcm_writei");
  ++attempts;
  if (suspended) return -ESTRPIPE;
  if (takes_nothing) return 0;
  return alsa_write(pcm, buffer, size);
}

extern "C" int snd_pcm_resume(snd_pcm_t *pcm) {
  static const auto alsa_resume = alsa_own<int (*)(snd_pcm_t *)>("snd_pcm_resume");
  if (!suspended) return alsa_resume(pcm);
  ++resumes;
  return resume_answer;
}

extern "C" int snd_pcm_prepare(snd_pcm_t *pcm) {
  static const auto alsa_prepare = alsa_own<int (*)(snd_pcm_t *)>("snd_pcm_prepare");
  suspended = false;
  return alsa_prepare(pcm);
}

namespace {

// Sink 0 is ALSA's file plugin writing played.raw.
class StuckDevice : public zelaudio::test::AlsaConfigTest {
 protected:
  void SetUp() override {
    AlsaConfigTest::SetUp();
    use_config(file_sink("audiosink0", "played.raw"));
  }
};

// Writes that take nothing are no progress: the call fails through the
// bounded retries instead of writing forever, and the output stays usable.
TEST_F(StuckDevice, WritesThatTakeNothingEndThroughTheBoundedRetries) {
  GError *error = nullptr;
  ZELAudioOutput *output = zel_audio_open_output_pcm_16(0, 48000, ZEL_AUDIO_CHANNEL_MONO, &error);
  ASSERT_NE(output, nullptr) << error->message;
  zelaudio::test::Bytes pcm(4096);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<guint8>(i * 7 + 1);
  ZELAudioFrame frame{pcm.size(), 0, pcm.data(), nullptr};

  takes_nothing = true;
  attempts = 0;
  EXPECT_FALSE(zel_audio_output_play_pcm_16(output, &frame, &error));
  takes_nothing = false;
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, ZEL_AUDIO_ERROR);
  EXPECT_EQ(error->code, ZEL_AUDIO_ERROR_PLAYBACK);
  EXPECT_EQ(error->message, "Playback write error: " + std::string(snd_strerror(-EIO)) + "\n");
  g_clear_error(&error);
  EXPECT_GT(attempts, 1) << "a write that took nothing must be tried again";

  EXPECT_TRUE(zel_audio_output_play_pcm_16(output, &frame, &error));
  EXPECT_TRUE(zel_audio_output_close_pcm_16(output, &error));
  EXPECT_EQ(read("played.raw"), pcm);
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// 100 ms of mono audio at 48 kHz that counts up, on a suspended device.
class SuspendedDevice : public StuckDevice {
 protected:
  void SetUp() override {
    StuckDevice::SetUp();
    for (std::size_t i = 0; i < pcm_.size(); ++i) pcm_[i] = static_cast<guint8>(i * 5 + 3);
    GError *error = nullptr;
    output_ = zel_audio_open_output_pcm_16(0, 48000, ZEL_AUDIO_CHANNEL_MONO, &error);
    ASSERT_NE(output_, nullptr) << error->message;
    resumes = 0;
    suspended = true;
  }

  void TearDown() override {
    suspended = false;
    if (output_ != nullptr) zel_audio_output_close_pcm_16(output_, nullptr);
    StuckDevice::TearDown();
  }

  // Plays the audio on another thread; the answer comes through the future.
  std::future<gboolean> play_elsewhere(GError **error) {
    return std::async(std::launch::async, [this, error] {
      ZELAudioFrame frame{pcm_.size(), 0, pcm_.data(), nullptr};
      return zel_audio_output_play_pcm_16(output_, &frame, error);
    });
  }

  zelaudio::test::Bytes pcm_ = zelaudio::test::Bytes(9600);
  ZELAudioOutput *output_ = nullptr;
};

// A device that is not ready to resume, for ever: the play call asks again
// now and then, asleep, and fails as for a stalled device once the frame's
// time and a second have passed (alsa-lib's own recovery would wait for
// ever).
TEST_F(SuspendedDevice, NeverReadyTimesOutAsleep) {
  resume_answer = -EAGAIN;
  GError *error = nullptr;
  const double wall = wall_seconds();
  const double cpu = thread_cpu_seconds();
  ZELAudioFrame frame{pcm_.size(), 0, pcm_.data(), nullptr};
  EXPECT_FALSE(zel_audio_output_play_pcm_16(output_, &frame, &error));
  const double took = wall_seconds() - wall;
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ZEL_AUDIO_ERROR_PLAYBACK);
  EXPECT_EQ(error->message,
            "Playback write error: " + std::string(snd_strerror(-ETIMEDOUT)) + "\n");
  g_clear_error(&error);
  EXPECT_GE(took, 1.1);
  EXPECT_LT(took, 10.0);
  EXPECT_GT(resumes, 1) << "the device must be asked to resume again";
  EXPECT_LT(thread_cpu_seconds() - cpu, 0.2 * took) << "the call spun while it waited";
}

// A drop from another thread ends the wait for the resume at once.
TEST_F(SuspendedDevice, DropEndsTheWaitForAResume) {
  resume_answer = -EAGAIN;
  std::future<gboolean> played = play_elsewhere(nullptr);
  for (int i = 0; i < 100 && resumes == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(played.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the call did not wait for the resume";
  const double dropped_at = wall_seconds();
  EXPECT_TRUE(zel_audio_output_drop_pcm_16(output_, nullptr));
  ASSERT_EQ(played.wait_for(std::chrono::seconds(2)), std::future_status::ready)
      << "the waiting call did not return after the drop";
  EXPECT_LT(wall_seconds() - dropped_at, 1.0);
  EXPECT_TRUE(played.get());
}

// A device that cannot resume is prepared afresh, and the frame is played.
TEST_F(SuspendedDevice, WithoutResumeIsPreparedAndPlays) {
  resume_answer = -ENOSYS;
  GError *error = nullptr;
  ZELAudioFrame frame{pcm_.size(), 0, pcm_.data(), nullptr};
  EXPECT_TRUE(zel_audio_output_play_pcm_16(output_, &frame, &error))
      << (error != nullptr ? error->message : "");
  g_clear_error(&error);
  EXPECT_EQ(resumes, 1);
  EXPECT_TRUE(zel_audio_output_close_pcm_16(output_, &error));
  output_ = nullptr;
  EXPECT_EQ(read("played.raw"), pcm_);
}

}  // namespace
