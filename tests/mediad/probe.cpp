// mediad_probe HZ: an application run by zelaudio-mediad-run. Opens a raw
// stream through the library at the fixed path, and exits 0 when its audio
// is a tone of HZ; prints why not otherwise.
#include <zelaudio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mediad_probe HZ\n");
    return 2;
  }
  const double hz = std::atof(argv[1]);
  GError *error = nullptr;
  ZELAudioStream *stream = zel_audio_open_pcm_16_stream(1, 16000, ZEL_AUDIO_CHANNEL_MONO, &error);
  if (stream == nullptr) {
    std::fprintf(stderr, "mediad_probe: %s\n", error->message);
    return 1;
  }
  // Goertzel filter over four frames.
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / 16000);
  double s1 = 0, s2 = 0;
  std::size_t count = 0;
  for (int i = 0; i < 4; ++i) {
    ZELAudioFrame *frame = zel_audio_stream_get_frame(stream, &error);
    if (frame == nullptr) {
      std::fprintf(stderr, "mediad_probe: %s\n", error->message);
      return 1;
    }
    const auto *samples = static_cast<const gint16 *>(zel_audio_frame_get_data(frame));
    for (gsize n = 0; n < zel_audio_frame_get_size(frame) / 2; ++n, ++count) {
      const double s0 = samples[n] / 32768.0 + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    zel_audio_frame_free(frame);
  }
  zel_audio_stream_close(stream, nullptr);
  const double level = 2 * std::sqrt(s1 * s1 + s2 * s2 - coefficient * s1 * s2) / count;
  if (level < 0.25) {  // the daemon's default level is -6 dBFS, 0.5
    std::fprintf(stderr, "mediad_probe: no tone of %g Hz (level %g)\n", hz, level);
    return 1;
  }
  return 0;
}
