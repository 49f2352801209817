#include "record.h"

#include <unistd.h>
#include <zelaudio.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "codec_traits.h"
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
  const CodecTraits *codec;
  OpenRequest open;
  std::optional<double> duration;
  std::optional<std::int64_t> frames;
};

// Options the codec's open call has no parameter for.
void reject_unused_options(const CommandLine &line, const CodecTraits &codec) {
  const std::string name(codec.name);
  if (!(codec.options & kTakesRate) && line.has("rate"))
    line.fail(name + " has a fixed sample rate; drop --rate");
  if (!(codec.options & kTakesBitrate) && line.has("bitrate"))
    line.fail(name + " has a fixed bit rate; drop --bitrate");
  if (!(codec.options & kTakesStereo) && line.has("stereo"))
    line.fail(name + " is mono only; drop --stereo");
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
  r.codec = &traits(default_codec(r.container));
  if (const auto name = line.value("codec")) {
    r.codec = traits_by_name(*name);
    if (r.codec == nullptr) line.fail("unknown codec '" + *name + "': use " + codec_list());
  }
  if (!container_holds(r.container, r.codec->codec))
    line.fail(std::string("a ") + std::string(container_name(r.container)) + " file cannot hold " +
              std::string(r.codec->name) + "; use .mka");
  reject_unused_options(line, *r.codec);
  r.open.samplerate = static_cast<gint>(line.integer("rate", 1, kMaxInt).value_or(0));
  r.open.bitrate = static_cast<gint>(line.integer("bitrate", 1, kMaxInt).value_or(0));
  r.open.source = static_cast<gint>(line.integer("source", 0, kMaxInt).value_or(-1));
  if (line.has("stereo")) r.open.channels = ZEL_AUDIO_CHANNEL_STEREO;
  if (line.has("duration") && line.has("frames"))
    line.fail("give --duration or --frames, not both");
  r.duration = line.seconds("duration");
  r.frames = line.integer("frames", 1, std::numeric_limits<std::int64_t>::max());
  return r;
}

StreamHandle open_stream(const Request &r) {
  GError *error = nullptr;
  ZELAudioStream *stream = r.codec->open(r.open, &error);
  if (stream == nullptr) throw_library_error(error);
  return StreamHandle(stream);
}

// Bits per sample of a fixed-rate codec, from the row or, for G.726, from
// the stream's bit rate and sample rate.
int bits_per_sample(const CodecTraits &codec, int bitrate, int samplerate) {
  if (codec.bits_per_sample != kBitsFromBitrate) return codec.bits_per_sample;
  const int bits = samplerate > 0 ? bitrate / samplerate : 0;
  if (bits < 2 || bits > 5 || bits * samplerate != bitrate)
    throw Failure(std::string(codec.name) + " at an unexpected bit rate of " +
                  std::to_string(bitrate) + " bit/s");
  return bits;
}

StreamFormat describe(const CodecTraits &codec, ZELAudioStream *stream) {
  ZELAudioChannelCapability capability = ZEL_AUDIO_CHANNEL_MONO;
  zel_audio_stream_get_channel_capability(stream, &capability);
  const int samplerate = zel_audio_stream_get_samplerate(stream);
  const int bitrate = zel_audio_stream_get_bitrate(stream);
  return {codec.codec,
          codec.id,
          codec.packets,
          samplerate,
          codec.coded_rate != 0 ? codec.coded_rate : samplerate,
          bitrate,
          channel_count(capability),
          bits_per_sample(codec, bitrate, samplerate)};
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
        rate_(format.coded_rate) {}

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
    tally_.samples += format_.packets->samples(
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
  const StreamFormat format = describe(*request.codec, stream.get());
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
