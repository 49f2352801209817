#include "daemon_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <thread>

namespace zelaudio::mediad::test {
using ::zelaudio::test::c_strings;

std::string daemon_path() {
  return ZELAUDIO_MEDIAD_PATH;
}
std::string runner_path() {
  return ZELAUDIO_MEDIAD_RUN_PATH;
}

Daemon::Daemon(std::vector<std::string> options, std::vector<std::string> environment)
    : DaemonProcess(daemon_path(), std::move(options), std::move(environment)), ready_(start()) {}

Finished run_daemon_to_end(const std::vector<std::string> &options) {
  std::vector<std::string> argv{daemon_path()};
  argv.insert(argv.end(), options.begin(), options.end());
  return run_to_end(argv);
}

Finished run_to_end(std::vector<std::string> argv) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, {}};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    auto args = c_strings(argv);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

StreamPtr adopt(ZELAudioStream *stream) {
  return StreamPtr(stream, [](ZELAudioStream *s) { zel_audio_stream_close(s, nullptr); });
}

FramePtr pull(ZELAudioStream *stream, GError **error) {
  return FramePtr(zel_audio_stream_get_frame(stream, error), zel_audio_frame_free);
}

struct FrameDecoder::Impl {
  AVCodecContext *context = nullptr;
  AVPacket *packet = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  ~Impl() {
    avcodec_free_context(&context);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
};

namespace {

AVCodecID decoder_id(ZELAudioCodec codec, bool alaw) {
  switch (codec) {
    case ZEL_AUDIO_CODEC_RAW: return AV_CODEC_ID_PCM_S16LE;
    case ZEL_AUDIO_CODEC_G711: return alaw ? AV_CODEC_ID_PCM_ALAW : AV_CODEC_ID_PCM_MULAW;
    case ZEL_AUDIO_CODEC_G726: return AV_CODEC_ID_ADPCM_G726LE;
    case ZEL_AUDIO_CODEC_AAC: return AV_CODEC_ID_AAC;
    case ZEL_AUDIO_CODEC_OPUS: return AV_CODEC_ID_OPUS;
  }
  return AV_CODEC_ID_NONE;
}

float sample_at(const AVFrame &f, int i) {
  switch (f.format) {
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: return reinterpret_cast<const std::int16_t *>(f.data[0])[i] / 32768.0f;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: return reinterpret_cast<const float *>(f.data[0])[i];
    default: return NAN;
  }
}

}  // namespace

FrameDecoder::FrameDecoder(ZELAudioCodec codec, int sample_rate, int bit_depth, bool alaw)
    : impl_(std::make_unique<Impl>()) {
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec *decoder = avcodec_find_decoder(decoder_id(codec, alaw));
  impl_->context = avcodec_alloc_context3(decoder);
  impl_->context->sample_rate = codec == ZEL_AUDIO_CODEC_OPUS ? 48000 : sample_rate;
  impl_->context->ch_layout = AV_CHANNEL_LAYOUT_MONO;
  impl_->context->bits_per_coded_sample = bit_depth;
  if (avcodec_open2(impl_->context, decoder, nullptr) < 0) avcodec_free_context(&impl_->context);
}

FrameDecoder::~FrameDecoder() = default;

bool FrameDecoder::decode(const ZELAudioFrame &frame, Pcm &out) {
  if (impl_->context == nullptr) return false;
  av_packet_unref(impl_->packet);
  if (av_new_packet(impl_->packet, static_cast<int>(frame.size)) < 0) return false;
  std::memcpy(impl_->packet->data, frame.data, frame.size);
  if (avcodec_send_packet(impl_->context, impl_->packet) < 0) return false;
  while (avcodec_receive_frame(impl_->context, impl_->frame) == 0) {
    out.rate = impl_->frame->sample_rate;
    for (int i = 0; i < impl_->frame->nb_samples; ++i)
      out.samples.push_back(sample_at(*impl_->frame, i));
    av_frame_unref(impl_->frame);
  }
  return true;
}

double tone_amplitude(const std::vector<float> &samples, std::size_t from, double frequency,
                      int rate) {
  // Goertzel filter over the samples from `from` on.
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  const double coefficient = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < samples.size(); ++i) {
    const double s0 = samples[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  const auto n = static_cast<double>(samples.size() - from);
  return n > 0 ? 2.0 * std::sqrt(std::max(power, 0.0)) / n : 0.0;
}

std::uint64_t now_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

}  // namespace zelaudio::mediad::test

namespace {

// Every test starts without a socket folder, also when several tests run in
// one process; the folder is on the namespace's own tmpfs.
class FreshSocketFolder : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override {
    std::error_code ignored;
    if (zelaudio::test::test_namespace_failure().empty())
      std::filesystem::remove_all(zelaudio::tools::kDaemonSocketDir, ignored);
  }
};

}  // namespace

// Enters the private namespace while the process is still single-threaded.
int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  zelaudio::test::enter_test_namespace();
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshSocketFolder);
  return RUN_ALL_TESTS();
}

namespace zelaudio::mediad::test {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(text.substr(start, lf - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace zelaudio::mediad::test
