/*
 * Lets the reliability tests run a daemon process, wait for a condition with a deadline, and open
 * a stream of any listed codec with default settings.
 */
#include "support.h"

#include <thread>

namespace zelaudio::reliability {

Daemon::Daemon(std::vector<std::string> options)
    : DaemonProcess(ZELAUDIO_MEDIAD_PATH, std::move(options)) {}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is looked at only after done() has failed, so the condition is tested at least
    // once even with a limit of zero.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

ZELAudioStream *open_default_stream(ZELAudioCodec codec, GError **error) {
  constexpr gint kSource = -1;
  constexpr auto kMono = ZEL_AUDIO_CHANNEL_MONO;
  switch (codec) {
    case ZEL_AUDIO_CODEC_RAW: return zel_audio_open_pcm_16_stream(kSource, 0, kMono, error);
    case ZEL_AUDIO_CODEC_G711: return zel_audio_open_g711_stream(kSource, error);
    case ZEL_AUDIO_CODEC_G726: return zel_audio_open_g726_stream(0, kSource, error);
    case ZEL_AUDIO_CODEC_AAC: return zel_audio_open_aac_stream(0, 0, kSource, kMono, error);
    case ZEL_AUDIO_CODEC_OPUS: return zel_audio_open_opus_stream(0, 0, kSource, kMono, error);
  }
  // Reached only for a codec value outside the switch; error is then left as it was.
  return nullptr;
}

}  // namespace zelaudio::reliability
