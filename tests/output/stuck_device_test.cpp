// A device whose driver keeps accepting 0 frames. alsa-lib passes such a
// write's result on from the driver; no plugin can produce it (alsa-lib
// itself would spin on a plugin that took nothing), so this binary stands in
// for the driver at alsa-lib's boundary: its snd_pcm_writei takes nothing
// while the test says so, and otherwise is alsa-lib's own.
#include <gtest/gtest.h>
#include <zelaudio.h>

extern "C" {
#include <alsa/asoundlib.h>
}

#include <dlfcn.h>

#include <cerrno>
#include <string>

#include "alsa_config.h"

namespace {

bool takes_nothing = false;
int attempts = 0;

}  // namespace

extern "C" snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t *pcm, const void *buffer,
                                            snd_pcm_uframes_t size) {
  using Write = snd_pcm_sframes_t (*)(snd_pcm_t *, const void *, snd_pcm_uframes_t);
  static const auto alsa_write = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "snd_pcm_writei"));
  ++attempts;
  if (takes_nothing) return 0;
  return alsa_write(pcm, buffer, size);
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

}  // namespace
