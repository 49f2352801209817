#include "record.h"

#include <unistd.h>
#include <zelaudio.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "command_line.h"
#include "container.h"
#include "failure.h"
#include "library.h"
#include "progress.h"
#include "stop_signal.h"

namespace zelaudio::cli {
namespace {

constexpr const char kHelp[] =
    "Usage: zelaudio record [OPTIONS] OUTPUT\n"
    "Records a capture stream from the media daemon into OUTPUT, whose extension picks\n"
    "the container: .wav (raw, g711, g726), .aac (aac, ADTS), .opus or .ogg (opus, Ogg),\n"
    ".mka (any codec, Matroska). OUTPUT '-' writes the bare frames to standard output.\n"
    "Without --duration or --frames it records until Ctrl-C or SIGTERM; either way the\n"
    "file is finished with everything received.\n"
    "\n"
    "  --codec CODEC       raw, g711, g726, aac or opus (default: aac for .aac, opus for\n"
    "                      .opus and .ogg, otherwise raw)\n"
    "  --rate HZ           sample rate (raw, aac, opus; default 48000)\n"
    "  --bitrate BPS       bit rate (g726, aac, opus; default by codec and rate)\n"
    "  --source N          audio source (default 1)\n"
    "  --stereo            ask for two channels (raw, aac, opus)\n"
    "  --duration SECONDS  stop after this much audio\n"
    "  --frames N          stop after N frames\n"
    "  --help              show this help\n"
    "\n"
    "On a terminal a line shows the time recorded, frames, bytes and bit rate.\n";

constexpr OptionInfo kOptions[] = {
    {"codec", true},   {"rate", true},     {"bitrate", true}, {"source", true},
    {"stereo", false}, {"duration", true}, {"frames", true},
};

// Consecutive failed pulls after which the stream counts as lost; the
// library leaves a stream usable after a single failed pull.
constexpr int kMaxFailedPulls = 3;

constexpr std::int64_t kMaxInt = std::numeric_limits<gint>::max();

struct Request {
  Container container;
  std::string output;
  ZELAudioCodec codec;
  gint samplerate = 0;  // 0 or -1: the library's default
  gint bitrate = 0;
  gint source = -1;
  ZELAudioChannelCapability channels = ZEL_AUDIO_CHANNEL_MONO;
  std::optional<double> duration;
  std::optional<std::int64_t> frames;
};

// Options the codec's open call has no parameter for.
void reject_unused_options(const CommandLine &line, ZELAudioCodec codec) {
  const bool rate =
      codec == ZEL_AUDIO_CODEC_RAW || codec == ZEL_AUDIO_CODEC_AAC || codec == ZEL_AUDIO_CODEC_OPUS;
  const bool bitrate = codec == ZEL_AUDIO_CODEC_G726 || codec == ZEL_AUDIO_CODEC_AAC ||
                       codec == ZEL_AUDIO_CODEC_OPUS;
  const std::string name(codec_name(codec));
  if (!rate && line.has("rate")) line.fail(name + " has a fixed sample rate; drop --rate");
  if (!bitrate && line.has("bitrate")) line.fail(name + " has a fixed bit rate; drop --bitrate");
  if (!rate && line.has("stereo")) line.fail(name + " is mono only; drop --stereo");
}

Request parse_request(const CommandLine &line) {
  line.expect_operands(1, "OUTPUT");
  Request r;
  r.output = line.operands()[0];
  const auto container = container_for(r.output);
  if (!container)
    line.fail("cannot tell the container of '" + r.output +
              "': end it in .wav, .aac, .opus, .ogg or .mka, or use -");
  r.container = *container;
  if (r.container == Container::kBare && isatty(STDOUT_FILENO) == 1)
    line.fail("standard output is a terminal: redirect it, or name a file");
  r.codec = default_codec(r.container);
  if (const auto name = line.value("codec")) {
    const auto codec = codec_by_name(*name);
    if (!codec) line.fail("unknown codec '" + *name + "': use raw, g711, g726, aac or opus");
    r.codec = *codec;
  }
  if (!container_holds(r.container, r.codec))
    line.fail(std::string("a ") + std::string(container_name(r.container)) + " file cannot hold " +
              std::string(codec_name(r.codec)) + "; use .mka");
  reject_unused_options(line, r.codec);
  r.samplerate = static_cast<gint>(line.integer("rate", 1, kMaxInt).value_or(0));
  r.bitrate = static_cast<gint>(line.integer("bitrate", 1, kMaxInt).value_or(0));
  r.source = static_cast<gint>(line.integer("source", 0, kMaxInt).value_or(-1));
  if (line.has("stereo")) r.channels = ZEL_AUDIO_CHANNEL_STEREO;
  if (line.has("duration") && line.has("frames"))
    line.fail("give --duration or --frames, not both");
  r.duration = line.seconds("duration");
  r.frames = line.integer("frames", 1, std::numeric_limits<std::int64_t>::max());
  return r;
}

StreamHandle open_stream(const Request &r) {
  GError *error = nullptr;
  ZELAudioStream *stream = nullptr;
  switch (r.codec) {
    case ZEL_AUDIO_CODEC_RAW:
      stream = zel_audio_open_pcm_16_stream(r.source, r.samplerate, r.channels, &error);
      break;
    case ZEL_AUDIO_CODEC_G711: stream = zel_audio_open_g711_stream(r.source, &error); break;
    case ZEL_AUDIO_CODEC_G726:
      stream = zel_audio_open_g726_stream(r.bitrate, r.source, &error);
      break;
    case ZEL_AUDIO_CODEC_AAC:
      stream = zel_audio_open_aac_stream(r.bitrate, r.samplerate, r.source, r.channels, &error);
      break;
    case ZEL_AUDIO_CODEC_OPUS:
      stream = zel_audio_open_opus_stream(r.bitrate, r.samplerate, r.source, r.channels, &error);
      break;
  }
  if (stream == nullptr) throw_library_error(error);
  return StreamHandle(stream);
}

StreamFormat describe(ZELAudioStream *stream) {
  StreamFormat f{};
  ZELAudioChannelCapability capability = ZEL_AUDIO_CHANNEL_MONO;
  zel_audio_stream_get_codec(stream, &f.codec);
  zel_audio_stream_get_channel_capability(stream, &capability);
  f.samplerate = zel_audio_stream_get_samplerate(stream);
  f.bitrate = zel_audio_stream_get_bitrate(stream);
  f.bit_depth = zel_audio_stream_get_bit_depth(stream);
  f.channels = channel_count(capability);
  return f;
}

// What has been recorded so far, for the stop test and the progress line.
struct Tally {
  std::int64_t frames = 0;
  std::uint64_t bytes = 0;
  std::int64_t samples = 0;
};

std::string progress_text(const Tally &t, double seconds) {
  return "recording " + format_time(seconds) + "  " + std::to_string(t.frames) + " frames  " +
         std::to_string(t.bytes) + " bytes  " + format_bitrate(t.bytes, seconds);
}

class Recorder {
 public:
  Recorder(const Request &request, ZELAudioStream *stream, const StreamFormat &format,
           FrameWriter &writer)
      : request_(request),
        stream_(stream),
        format_(format),
        writer_(writer),
        rate_(container_rate(format)) {}

  // Pulls and writes until the limit, a stop request or a lost stream;
  // returns the library's message when the stream was lost.
  std::optional<std::string> run() {
    const StopSignal stop;
    Progress progress;
    int failed_pulls = 0;
    std::optional<std::string> lost;
    while (!stop.requested() && !limit_reached() && writer_.open()) {
      GError *error = nullptr;
      const FrameHandle frame(zel_audio_stream_get_frame(stream_, &error));
      if (!frame) {
        lost = one_line(error != nullptr ? error->message : "");
        g_clear_error(&error);
        if (++failed_pulls < kMaxFailedPulls) continue;
        break;
      }
      failed_pulls = 0;
      lost.reset();
      writer_.write(*frame);
      count(*frame);
      progress.show(progress_text(tally_, seconds()));
    }
    progress.show(progress_text(tally_, seconds()), true);
    // A pull cut short by the stop request is no loss.
    if (stop.requested() && failed_pulls > 0) lost.reset();
    return lost;
  }

 private:
  double seconds() const { return static_cast<double>(tally_.samples) / rate_; }

  bool limit_reached() const {
    if (request_.frames) return tally_.frames >= *request_.frames;
    if (request_.duration)
      return static_cast<double>(tally_.samples) >= *request_.duration * rate_ - 0.5;
    return false;
  }

  void count(const ZELAudioFrame &frame) {
    ++tally_.frames;
    tally_.bytes += frame.size;
    tally_.samples += frame_samples(
        format_, {static_cast<const std::uint8_t *>(frame.data), frame.data ? frame.size : 0});
  }

  const Request &request_;
  ZELAudioStream *stream_;
  StreamFormat format_;
  FrameWriter &writer_;
  int rate_;
  Tally tally_;
};

}  // namespace

int run_record(std::span<char *const> args) {
  const CommandLine line("record", kOptions, args);
  if (line.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const Request request = parse_request(line);
  StreamHandle stream = open_stream(request);
  const StreamFormat format = describe(stream.get());
  const auto writer = open_writer(request.container, request.output, format);
  const auto lost = Recorder(request, stream.get(), format, *writer).run();
  writer->finish();
  GError *error = nullptr;
  if (!zel_audio_stream_close(stream.release(), &error) && !lost) throw_library_error(error);
  g_clear_error(&error);
  if (lost) throw Failure(*lost);
  return 0;
}

}  // namespace zelaudio::cli
