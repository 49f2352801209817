// mediad_memory_soak [FRAMES] [CODEC]: one client pulls FRAMES frames
// (default 1000000) of CODEC (g711, raw, g726, aac or opus; default g711)
// through the library from the daemon in fast mode, and reports the
// resident size of the daemon and of the client after the first thousand
// frames and at the end.
#include <zelaudio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_support.h"

namespace {

ZELAudioStream *open_codec(const std::string &codec) {
  if (codec == "raw")
    return zel_audio_open_pcm_16_stream(1, 48000, ZEL_AUDIO_CHANNEL_MONO, nullptr);
  if (codec == "g726") return zel_audio_open_g726_stream(0, 1, nullptr);
  if (codec == "aac") return zel_audio_open_aac_stream(0, 0, 1, ZEL_AUDIO_CHANNEL_MONO, nullptr);
  if (codec == "opus") return zel_audio_open_opus_stream(0, 0, 1, ZEL_AUDIO_CHANNEL_MONO, nullptr);
  return zel_audio_open_g711_stream(1, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  using namespace zelaudio::mediad::bench;
  const long frames = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string codec = argc > 2 ? argv[2] : "g711";
  enter_namespace_or_exit();
  Daemon daemon({"--fast"});
  ZELAudioStream *stream = open_codec(codec);
  if (stream == nullptr) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  long daemon_early = 0, client_early = 0;
  for (long i = 0; i < frames; ++i) {
    ZELAudioFrame *frame = zel_audio_stream_get_frame(stream, nullptr);
    if (frame == nullptr) {
      std::fprintf(stderr, "pull %ld failed\n", i);
      return 1;
    }
    zel_audio_frame_free(frame);
    if (i + 1 == 1000) {
      daemon_early = resident_kib(daemon.pid());
      client_early = resident_kib(getpid());
    }
  }
  const long daemon_late = resident_kib(daemon.pid());
  const long client_late = resident_kib(getpid());
  zel_audio_stream_close(stream, nullptr);
  std::printf(
      "%s, %ld frames: daemon RSS %ld KiB after 1000, %ld KiB at the end; "
      "client RSS %ld KiB after 1000, %ld KiB at the end\n",
      codec.c_str(), frames, daemon_early, daemon_late, client_early, client_late);
  return 0;
}
