#include "record.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zelaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capabilities.h"
#include "codec_traits.h"
#include "command_line.h"
#include "container.h"
#include "device.h"
#include "failure.h"
#include "file_io.h"
#include "library.h"
#include "progress.h"
#include "puller.h"
#include "stop_signal.h"

namespace zelaudio::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kHelp[] =
    "Usage: zelaudio record [OPTIONS] OUTPUT\n"
    "Records a capture stream from the media daemon into the file OUTPUT, or to\n"
    "standard output when OUTPUT is '-'. OUTPUT is always a path: nothing in it is\n"
    "read as a URL or a protocol. Its extension picks the container unless\n"
    "--container does: .wav (raw, g711, g726), .aac (aac, ADTS), .opus or .ogg (opus,\n"
    "Ogg), .mka (any codec, Matroska). To standard output each codec goes in a\n"
    "container players read from a pipe: WAV for raw, g711 and g726, ADTS for aac,\n"
    "Ogg for opus.\n"
    "Without --duration or --frames it records until Ctrl-C, SIGTERM, SIGHUP or\n"
    "SIGQUIT, or until the daemon ends the stream; either way the file is finished\n"
    "with everything received. What arrived more than a second ago is always in the\n"
    "file, in a form players open, even if the tool is killed.\n"
    "\n"
    "  --codec CODEC       raw, g711, g726, aac or opus (default: by the container,\n"
    "                      otherwise raw)\n"
    "  --container KIND    wav, adts, ogg, mka or bare (the daemon's frames as they\n"
    "                      come), whatever the name\n"
    "  --rate HZ           sample rate (raw, aac, opus; default 48000)\n"
    "  --bitrate BPS       bit rate (g726, aac, opus; default by codec and rate)\n"
    "  --source N          audio source (default 1)\n"
    "  --stereo            ask for two channels (raw, aac, opus)\n"
    "  --g711-law mu|a     the law the device's G.711 encoder is set to (default mu),\n"
    "                      a property of the device, not of the stream; the file is\n"
    "                      labelled with it\n"
    "  --duration SECONDS  stop after this much audio\n"
    "  --frames N          stop after N frames\n"
    "  --timeout SECONDS   give up when the daemon sends nothing for this long\n"
    "                      (default 10)\n"
    "  --help              show this help\n"
    "\n"
    "Rates and bit rates the device does not offer are refused before anything is\n"
    "opened; 'zelaudio caps' lists what it offers. On a terminal a line shows the\n"
    "time recorded, frames, bytes and bit rate.\n"
    "\n"
    "Exit status: 0 when the recording ended as asked (a limit, a signal, the end of\n"
    "the stream), 1 when it failed (the file keeps what arrived), 2 for a bad command\n"
    "line.\n";

constexpr OptionInfo kOptions[] = {
    {"codec", true},  {"container", true}, {"rate", true},     {"bitrate", true},
    {"source", true}, {"stereo", false},   {"g711-law", true}, {"duration", true},
    {"frames", true}, {"timeout", true},
};

constexpr std::int64_t kMaxInt = std::numeric_limits<gint>::max();
constexpr double kDefaultTimeout = 10;
// Longer time-outs wait as long as this, which the clock's nanoseconds can
// still count (about 31 years).
constexpr double kLongestTimeout = 1e9;

// How often what has arrived is pushed to the file, and how often the main
// thread looks at signals, the stall limit and the progress line.
constexpr auto kFlushInterval = std::chrono::milliseconds(500);
constexpr auto kWakeInterval = std::chrono::milliseconds(100);
// How long a stopped recording waits for the pull under way.
constexpr auto kPullGrace = std::chrono::milliseconds(1000);
// The most that one wait counts towards the stall limit: a longer one means
// that the tool itself was stopped (Ctrl-Z, a suspended machine), not the
// daemon.
constexpr auto kLongestWait = std::chrono::milliseconds(250);

struct Request {
  Container container;
  OpenSettings open;
  std::string output;
  const CodecTraits *codec;
  bool a_law = false;
  std::optional<double> duration;
  std::optional<std::int64_t> frames;
  double timeout = kDefaultTimeout;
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
  if (!(codec.options & kTakesG711Law) && line.has("g711-law"))
    line.fail(name + " has no companding law; drop --g711-law");
}

bool contains(const std::vector<int> &list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// What the device does not offer is a bad command line, told with what it
// does offer, before anything is opened.
void reject_unoffered(const CommandLine &line, const CodecTraits &codec, const OpenSettings &r) {
  const std::string name(codec.name);
  const auto rates = offered_samplerates(codec.codec);
  if (r.samplerate > 0 && !contains(rates, r.samplerate))
    line.fail(name + " does not offer " + std::to_string(r.samplerate) + " Hz; the device offers " +
              spoken_list(rates) + " Hz");
  // Without --rate the library takes the highest rate it lists.
  const int rate = r.samplerate > 0 ? r.samplerate : *std::max_element(rates.begin(), rates.end());
  const auto bitrates = offered_bitrates(codec.codec, rate);
  if (r.bitrate > 0 && !contains(bitrates, r.bitrate))
    line.fail(name + " at " + std::to_string(rate) + " Hz does not offer " +
              std::to_string(r.bitrate) + " bit/s; the device offers " + spoken_list(bitrates) +
              " bit/s");
  const auto sources = offered_sources();
  const int source = r.source >= 0 ? r.source : sources.front();
  if (!contains(sources, source))
    line.fail("the device has no source " + std::to_string(source) + "; it offers source " +
              spoken_list(sources));
  if (r.channels == ZEL_AUDIO_CHANNEL_STEREO && offered_channels(source) != r.channels)
    line.fail("source " + std::to_string(source) + " offers " +
              std::string(channel_name(offered_channels(source))) + " only; drop --stereo");
}

Container parse_container(const CommandLine &line, const std::string &output,
                          const std::optional<std::string> &codec) {
  if (const auto name = line.value("container")) {
    const auto container = container_by_name(*name);
    if (!container) line.fail("unknown container '" + *name + "': use wav, adts, ogg, mka or bare");
    return *container;
  }
  if (is_standard_stream(output)) {
    const CodecTraits *row = codec ? traits_by_name(*codec) : &codec_table().front();
    return row != nullptr ? row->container : Container::kBare;
  }
  const auto container = container_for(output);
  if (!container)
    line.fail("cannot tell the container of '" + output +
              "': end it in .wav, .aac, .opus, .ogg or .mka, give --container, or use -");
  return *container;
}

Request parse_request(const CommandLine &line) {
  line.expect_operands(1, "OUTPUT");
  Request r;
  r.output = line.operands()[0];
  const auto codec_name = line.value("codec");
  r.container = parse_container(line, r.output, codec_name);
  if (is_standard_stream(r.output) && isatty(STDOUT_FILENO) == 1)
    line.fail("standard output is a terminal: redirect it, or name a file");
  r.codec = &traits(default_codec(r.container));
  if (codec_name) {
    r.codec = traits_by_name(*codec_name);
    if (r.codec == nullptr) line.fail("unknown codec '" + *codec_name + "': use " + codec_list());
  }
  if (!container_holds(r.container, r.codec->codec))
    line.fail(container_file(r.container) + " cannot hold " + std::string(r.codec->name) +
              (line.has("container") ? "; use --container mka" : "; use .mka"));
  reject_unused_options(line, *r.codec);
  if (const auto law = line.value("g711-law")) {
    if (*law != "mu" && *law != "a") line.fail("invalid value '" + *law + "' for --g711-law");
    r.a_law = *law == "a";
  }
  r.open.samplerate = static_cast<gint>(line.integer("rate", 1, kMaxInt).value_or(0));
  r.open.bitrate = static_cast<gint>(line.integer("bitrate", 1, kMaxInt).value_or(0));
  r.open.source = static_cast<gint>(line.integer("source", 0, kMaxInt).value_or(-1));
  if (line.has("stereo")) r.open.channels = ZEL_AUDIO_CHANNEL_STEREO;
  if (line.has("duration") && line.has("frames"))
    line.fail("give --duration or --frames, not both");
  r.duration = line.seconds("duration");
  r.frames = line.integer("frames", 1, std::numeric_limits<std::int64_t>::max());
  r.timeout = std::min(line.seconds("timeout").value_or(kDefaultTimeout), kLongestTimeout);
  reject_unoffered(line, *r.codec, r.open);
  return r;
}

// Whether anything accepts connections at the daemon's socket.
bool daemon_answers() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: say nothing more
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, tools::kDaemonSocketPath, sizeof address.sun_path - 1);
  const bool answered =
      connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return answered;
}

std::string seconds_text(double seconds, int decimals = 1) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f s", decimals, seconds);
  return text;
}

// How much audio a file cut short keeps, to the hundredth that one frame
// more or less would change.
std::string kept_text(double seconds) {
  return "; the file keeps " + seconds_text(seconds, 2);
}

// The library's answer to an open, once it has come.
struct Opening {
  std::mutex mutex;
  std::condition_variable done;
  bool answered = false;
  ZELAudioStream *stream = nullptr;
  GError *error = nullptr;
};

// Opens the stream on a thread of its own, so that a daemon that never
// acknowledges is given up on after the stall limit. Stop signals keep
// their default action meanwhile: there is no file yet to finish.
StreamHandle open_within_stall_limit(const Request &r) {
  auto opening = std::make_shared<Opening>();
  std::thread([opening, codec = r.codec, request = r.open] {
    // The stop signals go to the main thread alone, so that their default
    // action ends the process now and none is lost to this thread later.
    block_stop_signals_in_this_thread();
    GError *error = nullptr;
    ZELAudioStream *stream = codec->open(request, &error);
    const std::lock_guard lock(opening->mutex);
    opening->stream = stream;
    opening->error = error;
    opening->answered = true;
    opening->done.notify_all();
  }).detach();
  std::unique_lock lock(opening->mutex);
  const auto limit = std::chrono::duration<double>(r.timeout);
  if (!opening->done.wait_for(lock, limit, [&] { return opening->answered; }))
    throw Failure("the media daemon did not answer the request for a stream within " +
                  seconds_text(r.timeout));
  if (opening->stream != nullptr) return StreamHandle(opening->stream);
  GError *error = std::exchange(opening->error, nullptr);
  lock.unlock();
  // The library's generic refusal is also what an absent daemon gives.
  const bool generic = error != nullptr && error->domain == ZEL_AUDIO_ERROR &&
                       error->code == ZEL_AUDIO_ERROR_GENERIC;
  if (!generic || daemon_answers()) throw_library_error(error);
  const std::string message = one_line(error->message);
  g_error_free(error);
  throw Failure(message, kExitFailure,
                std::string("no media daemon answers at ") + tools::kDaemonSocketPath +
                    " (off the device, run the command under zelaudio-mediad-run)");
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

StreamFormat describe(const Request &r, ZELAudioStream *stream) {
  const CodecTraits &codec = *r.codec;
  ZELAudioChannelCapability capability = ZEL_AUDIO_CHANNEL_MONO;
  zel_audio_stream_get_channel_capability(stream, &capability);
  const int samplerate = zel_audio_stream_get_samplerate(stream);
  const int bitrate = zel_audio_stream_get_bitrate(stream);
  return {codec.codec,
          r.a_law ? AV_CODEC_ID_PCM_ALAW : codec.id,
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

// How a recording came to its end.
enum class Ending { kAsAsked, kStreamEnded, kLost, kCutShort, kStalled, kWriteFailed };

class Recorder {
 public:
  Recorder(const Request &request, const StreamFormat &format, FrameWriter &writer)
      : request_(request), format_(format), writer_(writer) {}

  Ending run(StopSignal &stop, Puller &puller) {
    auto last_wake = Clock::now();
    auto last_flush = last_wake;
    Clock::duration stalled{};
    for (;;) {
      if (stop.requested()) return write_the_rest(puller);
      auto batch = puller.take();
      if (const auto ending = write(batch.frames)) return *ending;
      if (!writer_.open()) return Ending::kAsAsked;  // the reader has what it wanted
      const auto now = Clock::now();
      stalled = batch.frames.empty()
                    ? stalled + std::min<Clock::duration>(now - last_wake, kLongestWait)
                    : Clock::duration{};
      last_wake = now;
      // The library's message for a closed stream ("Can not connect ...")
      // would mislead: what ended is told from the limits instead. A frame
      // cut short lost audio, whatever was asked.
      if (batch.lost) {
        loss_ = batch.lost->message;
        if (batch.lost->code == ZEL_AUDIO_ERROR_FRAME_CUT_SHORT) return Ending::kCutShort;
        return request_.duration || request_.frames ? Ending::kLost : Ending::kStreamEnded;
      }
      if (now - last_flush >= kFlushInterval) {
        if (!flush()) return Ending::kWriteFailed;
        last_flush = now;
      }
      if (std::chrono::duration<double>(stalled).count() >= request_.timeout)
        return Ending::kStalled;
      progress_.show(progress_text(tally_, seconds()));
      wait_for(stop, puller);
    }
  }

  // Shows the final state and ends the progress line.
  void show_final() {
    progress_.show(progress_text(tally_, seconds()), true);
    progress_.end();
  }

  double seconds() const { return static_cast<double>(tally_.samples) / format_.coded_rate; }
  std::int64_t frames() const { return tally_.frames; }
  const std::string &write_failure() const { return write_failure_; }
  // The library's message for the pull that lost the stream.
  const std::string &loss() const { return loss_; }

 private:
  static void wait_for(StopSignal &stop, Puller &puller) {
    pollfd fds[] = {{stop.fd(), POLLIN, 0}, {puller.fd(), POLLIN, 0}};
    poll(fds, 2, static_cast<int>(kWakeInterval.count()));
  }

  // Writes `frames` up to the limit; an ending when one came.
  std::optional<Ending> write(const std::vector<FrameHandle> &frames) {
    for (const auto &frame : frames) {
      try {
        writer_.write(*frame);
      } catch (const Failure &failure) {
        write_failure_ = failure.what();
        return Ending::kWriteFailed;
      }
      count(*frame);
      if (limit_reached()) return Ending::kAsAsked;
    }
    return std::nullopt;
  }

  // After a stop signal: no more pulls, and what has already arrived goes
  // into the file.
  Ending write_the_rest(Puller &puller) {
    puller.stop(std::chrono::milliseconds(0));
    return write(puller.take().frames).value_or(Ending::kAsAsked);
  }

  bool flush() {
    try {
      writer_.flush();
      return true;
    } catch (const Failure &failure) {
      write_failure_ = failure.what();
      return false;
    }
  }

  bool limit_reached() const {
    if (request_.frames) return tally_.frames >= *request_.frames;
    if (request_.duration)
      return static_cast<double>(tally_.samples) >= *request_.duration * format_.coded_rate - 0.5;
    return false;
  }

  // Samples of a fixed number of bits are counted over every byte so far,
  // so that one split across frames counts once it is whole.
  void count(const ZELAudioFrame &frame) {
    ++tally_.frames;
    tally_.bytes += frame.size;
    if (format_.bits_per_sample > 0) {
      const auto bits = static_cast<std::uint64_t>(format_.bits_per_sample) *
                        static_cast<std::uint64_t>(std::max(format_.channels, 1));
      tally_.samples = static_cast<std::int64_t>(tally_.bytes * 8 / bits);
      return;
    }
    tally_.samples += format_.packets->samples(
        format_, {static_cast<const std::uint8_t *>(frame.data), frame.data ? frame.size : 0});
  }

  const Request &request_;
  StreamFormat format_;
  FrameWriter &writer_;
  Tally tally_;
  Progress progress_;
  std::string write_failure_;
  std::string loss_;
};

// A stream that ended before the limit asked for: how far it came, and
// what the file keeps.
std::string ended_early(const Recorder &recorder, const Request &request,
                        const FrameWriter &writer) {
  const std::string came = request.frames ? std::to_string(recorder.frames()) + " of the " +
                                                std::to_string(*request.frames) + " frames"
                                          : seconds_text(recorder.seconds(), 2) + " of the " +
                                                seconds_text(request.duration.value_or(0));
  return "the media daemon ended the stream early, after " + came + " asked for" +
         kept_text(writer.kept_seconds());
}

// A frame the daemon cut short: which one, how much of it came (from the
// library's text, "Audio frame cut short: R of N bytes arrived"), and what
// the file keeps.
std::string cut_short(const Recorder &recorder, const FrameWriter &writer) {
  unsigned long long arrived = 0, announced = 0;
  const bool counted =
      std::sscanf(recorder.loss().c_str(), "Audio frame cut short: %llu of %llu bytes arrived",
                  &arrived, &announced) == 2;
  return "frame " + std::to_string(recorder.frames() + 1) + " from the media daemon was cut short" +
         (counted ? " (" + std::to_string(arrived) + " of " + std::to_string(announced) + " bytes)"
                  : ": " + recorder.loss()) +
         kept_text(writer.kept_seconds());
}

// The outcome of a recording: nothing, a note, or the failure to report.
struct Outcome {
  std::optional<Failure> failure;
  std::string note;
};

Outcome outcome(Ending ending, const Recorder &recorder, const Request &request,
                const FrameWriter &writer) {
  switch (ending) {
    case Ending::kAsAsked: return {};
    case Ending::kStreamEnded:
      return {std::nullopt, "the media daemon ended the stream after " +
                                seconds_text(recorder.seconds()) +
                                kept_text(writer.kept_seconds())};
    case Ending::kLost: return {Failure(ended_early(recorder, request, writer)), {}};
    case Ending::kCutShort: return {Failure(cut_short(recorder, writer)), {}};
    case Ending::kStalled:
      return {Failure("the media daemon stopped sending: nothing for " +
                      seconds_text(request.timeout) + kept_text(recorder.seconds())),
              {}};
    case Ending::kWriteFailed:
      return {Failure(recorder.write_failure() + kept_text(writer.kept_seconds())), {}};
  }
  return {};
}

}  // namespace

int run_record(std::span<char *const> args) {
  const CommandLine line("record", kOptions, args);
  if (line.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const Request request = parse_request(line);
  StreamHandle stream = open_within_stall_limit(request);
  const StreamFormat format = describe(request, stream.get());
  // Signals are taken over before the file is made, so that none can leave
  // it unfinished, and before the puller starts, so that its thread never
  // sees them.
  StopSignal stop;
  OutputFile file(request.output, stop);
  const auto writer = open_writer(request.container, file, format);
  Puller puller(stream.get());
  Recorder recorder(request, format, *writer);
  const Ending ending = recorder.run(stop, puller);
  puller.stop(std::chrono::milliseconds(0));  // no more pulls
  std::optional<Failure> finishing;
  try {
    writer->finish();
  } catch (const Failure &failure) {
    finishing = failure;
  }
  recorder.show_final();
  Outcome result = outcome(ending, recorder, request, *writer);
  if (!result.failure) result.failure = finishing;
  if (!result.failure && file.given_up())
    result.failure =
        Failure(file.label() + " took nothing for " + seconds_text(kStopGrace.count() / 1e3) +
                " after the stop signal; it has what was written before");
  if (!result.note.empty()) print_message(result.note);
  if (!puller.stop(kPullGrace)) {
    // A pull still blocks on the daemon: the stream cannot be closed, and
    // the process ends without waiting for it.
    if (result.failure) report(*result.failure);
    std::fflush(nullptr);
    _exit(result.failure ? result.failure->status() : 0);
  }
  // The socket is closed whether or not the daemon could be told, and the
  // file is complete either way: a daemon that has already gone is no
  // failure of the recording.
  zel_audio_stream_close(stream.release(), nullptr);
  if (result.failure) throw *result.failure;
  return 0;
}

}  // namespace zelaudio::cli
