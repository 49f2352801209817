#include "play.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zelaudio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "av_handles.h"
#include "capabilities.h"
#include "command_line.h"
#include "failure.h"
#include "file_io.h"
#include "library.h"
#include "progress.h"
#include "stop_signal.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace zelaudio::cli {
using namespace zelaudio::tools;

namespace {

constexpr const char kHelp[] =
    "Usage: zelaudio play [--sink N] INPUT\n"
    "Decodes the file INPUT (any format libavformat reads; '-' reads standard input;\n"
    "nothing in the name is read as a URL), converts it to 16-bit PCM at the lowest\n"
    "sample rate the device accepts at or above the input's (the highest when none\n"
    "is) and to mono or stereo, and plays it through sink N (ALSA's\n"
    "\"plug:audiosinkN\"), or through the ALSA device \"default\" when no sink is\n"
    "named. Errors name the device. Ctrl-C stops.\n"
    "\n"
    "  --sink N   play through the device's sink N\n"
    "  --help     show this help\n"
    "\n"
    "On a terminal a line shows the position in the input.\n"
    "\n"
    "Exit status: 0 when the input was played to its end or Ctrl-C stopped it, 1 when\n"
    "it cannot be read or the device failed, 2 for a bad command line.\n";

constexpr OptionInfo kOptions[] = {{"sink", true}};

// The output takes one or two channels; more are mixed down to two.
constexpr int kMaxChannels = 2;

// The sample rates the device plays, from the library's table for raw PCM.
std::vector<int> device_rates() {
  return offered_samplerates(ZEL_AUDIO_CODEC_RAW);
}

// The lowest device rate at or above `rate`, so that no band of the input
// is cut; the highest when the input's rate is above them all.
int device_rate_for(int rate, std::vector<int> rates) {
  std::sort(rates.begin(), rates.end());
  const auto above = std::lower_bound(rates.begin(), rates.end(), rate);
  return above != rates.end() ? *above : rates.back();
}

// The ALSA device an output on `sink` opens, for messages.
std::string device_name(std::optional<std::int64_t> sink) {
  return sink ? "plug:audiosink" + std::to_string(*sink) : "default";
}

class Decoder {
 public:
  explicit Decoder(const std::string &name)
      : file_(name), avio_(file_.avio()), packet_(av_packet_alloc()), frame_(av_frame_alloc()) {
    if (!packet_ || !frame_) throw Failure("out of memory");
    AVFormatContext *raw = avformat_alloc_context();
    if (raw == nullptr) throw Failure("out of memory");
    raw->pb = avio_.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->io_open = refuse_to_open;
    // The name only hints at the format by its extension; it is not opened.
    const int opened =
        avformat_open_input(&raw, is_standard_stream(name) ? "" : name.c_str(), nullptr, nullptr);
    if (opened < 0) fail("cannot read ", opened);
    input_.reset(raw);
    const int probed = avformat_find_stream_info(input_.get(), nullptr);
    if (probed < 0) fail("cannot read ", probed);
    const AVCodec *codec = nullptr;
    stream_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_ < 0) throw Failure(file_.label() + " has no audio that can be decoded");
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) throw Failure("out of memory");
    avcodec_parameters_to_context(codec_.get(), input_->streams[stream_]->codecpar);
    const int ready = avcodec_open2(codec_.get(), codec, nullptr);
    if (ready < 0) fail("cannot decode ", ready);
  }

  int sample_rate() const { return codec_->sample_rate; }
  int channels() const { return codec_->ch_layout.nb_channels; }

  // Length of the input in seconds, or 0 when it is not known.
  double duration() const {
    return input_->duration > 0 ? static_cast<double>(input_->duration) / AV_TIME_BASE : 0;
  }

  // The next decoded frame, or nullptr at the end of the input.
  AVFrame *next() {
    for (;;) {
      const int received = avcodec_receive_frame(codec_.get(), frame_.get());
      if (received == 0) return frame_.get();
      if (received == AVERROR_EOF) return nullptr;
      // A packet the decoder could not make a frame of (a trailing partial
      // sample, say) is skipped as a damaged one is.
      if (received == AVERROR_INVALIDDATA) continue;
      if (received != AVERROR(EAGAIN)) fail("cannot decode ", received);
      feed();
    }
  }

 private:
  // Gives the decoder the next packet of our stream, or the end of input.
  void feed() {
    for (;;) {
      const int read = av_read_frame(input_.get(), packet_.get());
      if (read == AVERROR_EOF) {
        avcodec_send_packet(codec_.get(), nullptr);
        return;
      }
      if (read < 0) fail("cannot decode ", read);
      const bool ours = packet_->stream_index == stream_;
      const int sent = ours ? avcodec_send_packet(codec_.get(), packet_.get()) : 0;
      av_packet_unref(packet_.get());
      // A damaged packet is skipped, as players do.
      if (ours && sent != AVERROR_INVALIDDATA) {
        if (sent < 0) fail("cannot decode ", sent);
        return;
      }
    }
  }

  [[noreturn]] void fail(const char *what, int error) const {
    throw Failure(what + file_.label() + ": " + av_error_text(error));
  }

  InputFile file_;
  AvioHandle avio_;
  PacketHandle packet_;
  AvFrameHandle frame_;
  InputFormatHandle input_;
  CodecContextHandle codec_;
  int stream_ = -1;
};

// Converts decoded frames to interleaved S16 at the output's rate and
// channel count; set up from the first frame, whose format is the real one.
class Converter {
 public:
  Converter(int rate, int channels) : rate_(rate), channels_(channels) {}

  // The frame converted; an empty span while the resampler holds it back.
  std::span<const std::uint8_t> convert(const AVFrame *frame) {
    if (!swr_) start(frame);
    const int in_samples = frame != nullptr ? frame->nb_samples : 0;
    const int room = swr_get_out_samples(swr_.get(), in_samples);
    if (room <= 0) return {};
    buffer_.resize(static_cast<std::size_t>(room) * channels_ * 2);
    std::uint8_t *out[] = {buffer_.data()};
    const int made = swr_convert(
        swr_.get(), out, room,
        frame ? const_cast<const std::uint8_t **>(frame->extended_data) : nullptr, in_samples);
    if (made < 0) throw Failure("cannot convert the audio: " + av_error_text(made));
    return {buffer_.data(), static_cast<std::size_t>(made) * channels_ * 2};
  }

  // What the resampler still holds at the end.
  std::span<const std::uint8_t> flush() {
    return swr_ ? convert(nullptr) : std::span<const std::uint8_t>{};
  }

 private:
  void start(const AVFrame *frame) {
    AVChannelLayout in_layout{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_default(&in_layout, frame->ch_layout.nb_channels);
    else
      av_channel_layout_copy(&in_layout, &frame->ch_layout);
    AVChannelLayout out_layout{};
    av_channel_layout_default(&out_layout, channels_);
    SwrContext *raw = nullptr;
    int result = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_S16, rate_, &in_layout,
                                     static_cast<AVSampleFormat>(frame->format), frame->sample_rate,
                                     0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    swr_.reset(raw);
    if (result >= 0) result = swr_init(swr_.get());
    if (result < 0) throw Failure("cannot convert the audio: " + av_error_text(result));
  }

  int rate_;
  int channels_;
  SwrHandle swr_;
  std::vector<std::uint8_t> buffer_;
};

// The library's message with the device it is about.
[[noreturn]] void throw_device_error(GError *error, const std::string &device) {
  std::string message = one_line(error != nullptr ? error->message : "unknown error");
  g_clear_error(&error);
  throw Failure(message + " (device " + device + ")");
}

OutputHandle open_output(std::optional<std::int64_t> sink, int rate, int channels) {
  GError *error = nullptr;
  const auto capability = channels == 1 ? ZEL_AUDIO_CHANNEL_MONO : ZEL_AUDIO_CHANNEL_STEREO;
  ZELAudioOutput *output =
      zel_audio_open_output_pcm_16(static_cast<gint>(sink.value_or(-1)), rate, capability, &error);
  if (output == nullptr) throw_device_error(error, device_name(sink));
  return OutputHandle(output);
}

void play_chunk(ZELAudioOutput *output, std::span<const std::uint8_t> pcm,
                const std::string &device) {
  if (pcm.empty()) return;
  // The frame only lends our buffer to the output: no release function.
  ZELAudioFrame frame{pcm.size(), 0, const_cast<std::uint8_t *>(pcm.data()), nullptr};
  GError *error = nullptr;
  if (!zel_audio_output_play_pcm_16(output, &frame, &error)) throw_device_error(error, device);
}

// While it lives, a stop signal drops what the output holds, so that a play
// call waiting for the device returns at once. It drops again every tenth of
// a second until it ends, for a play call that began just after a drop. It
// only looks at the signal; the main thread reads it.
class DropOnStop {
 public:
  DropOnStop(const StopSignal &stop, ZELAudioOutput *output)
      : stop_fd_(stop.fd()), output_(output), done_(eventfd(0, EFD_CLOEXEC)) {
    if (done_ < 0) throw Failure("cannot watch for signals: out of descriptors");
    thread_ = std::thread([this] { watch(); });
  }
  DropOnStop(const DropOnStop &) = delete;
  DropOnStop &operator=(const DropOnStop &) = delete;
  ~DropOnStop() {
    (void)eventfd_write(done_, 1);
    thread_.join();
    close(done_);
  }

 private:
  static constexpr int kDropAgainMs = 100;

  void watch() const {
    pollfd fds[] = {{done_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    do {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
    } while (fds[1].revents == 0);
    do zel_audio_output_drop_pcm_16(output_, nullptr);
    while (poll(fds, 1, kDropAgainMs) == 0);
  }

  int stop_fd_;
  ZELAudioOutput *output_;
  int done_;
  std::thread thread_;
};

std::string progress_text(double position, double duration) {
  std::string text = "playing " + format_time(position);
  if (duration > 0) text += " / " + format_time(duration);
  return text;
}

}  // namespace

int run_play(std::span<char *const> args) {
  const CommandLine line("play", kOptions, args);
  if (line.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  line.expect_operands(1, "INPUT");
  const auto sink = line.integer("sink", 0, std::numeric_limits<gint>::max());
  const std::string input = line.operands()[0];
  if (is_standard_stream(input) && isatty(STDIN_FILENO) == 1)
    line.fail("standard input is a terminal: pipe a file in, or name one");
  Decoder decoder(input);
  const int rate = device_rate_for(decoder.sample_rate(), device_rates());
  const int channels = std::clamp(decoder.channels(), 1, kMaxChannels);
  OutputHandle output = open_output(sink, rate, channels);
  Converter converter(rate, channels);
  StopSignal stop;
  std::int64_t played = 0;  // samples per channel
  {
    Progress progress;
    const DropOnStop drop_on_stop(stop, output.get());
    while (!stop.requested()) {
      const AVFrame *frame = decoder.next();
      const auto pcm = frame ? converter.convert(frame) : converter.flush();
      play_chunk(output.get(), pcm, device_name(sink));
      played += static_cast<std::int64_t>(pcm.size() / (2 * channels));
      progress.show(progress_text(static_cast<double>(played) / rate, decoder.duration()),
                    frame == nullptr);
      if (frame == nullptr) break;
    }
  }
  GError *error = nullptr;
  if (!zel_audio_output_close_pcm_16(output.release(), &error))
    throw_device_error(error, device_name(sink));
  return 0;
}

}  // namespace zelaudio::cli
