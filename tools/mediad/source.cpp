/*
 * Supplies mono 16-bit samples on demand from a computed sine, a decoded audio file or a live ALSA
 * capture. open_source picks the kind and returns it only once its input has opened, so a caller
 * can go straight to read. The file and capture sources work by pull: read empties a ToMono buffer
 * first and decodes or captures more only when that runs dry, so samples beyond one request wait
 * for the next. Position, buffers and library handles belong to the single source object, and
 * nothing here locks them.
 */
#include "source.h"

#include "av_handles.h"
#include "fail.h"

#include <alsa/asoundlib.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

namespace zelaudio::mediad {
namespace {

using tools::av_error_text;
using tools::fail;

// A sine starting at phase zero. A whole-hertz tone repeats after
// rate / gcd(frequency, rate) samples, so one period is computed once and
// replayed; any other frequency is computed sample by sample. Either way the
// phase comes from the sample index and never drifts.
class ToneSource final : public PcmSource {
 public:
  // The level is relative to full scale: 0 dBFS gives a peak of 32767 and -20 dBFS a tenth of
  // that, about 3277. Levels up to 0 keep the result within 16 bits.
  ToneSource(double frequency, double level_dbfs, int rate)
      : frequency_(frequency),
        amplitude_(32767.0 * std::pow(10.0, level_dbfs / 20.0)),
        rate_(rate) {
    if (frequency == std::floor(frequency)) {
      const auto whole = static_cast<std::uint64_t>(frequency);
      // 440 Hz at 48000 has gcd 40, so the table holds 1200 samples, which is 11 whole cycles of
      // the sine. A frequency of 0 gives gcd(0, rate) = rate and a table of one sample, so the
      // modulo in read never divides by zero.
      const std::uint64_t period =
          static_cast<std::uint64_t>(rate) / std::gcd(whole, std::uint64_t(rate));
      period_.resize(period);
      for (std::uint64_t n = 0; n < period; ++n) period_[n] = compute(n);
    }
  }

  std::size_t read(std::span<std::int16_t> out) override {
    for (std::int16_t &sample : out) {
      sample = period_.empty() ? compute(index_) : period_[index_ % period_.size()];
      ++index_;
    }
    // A tone has no end, so the count is never short.
    return out.size();
  }

 private:
  std::int16_t compute(std::uint64_t n) const {
    // Whole cycles are removed before the sine, which keeps its argument below one turn. At 440.5
    // Hz and 48000, sample 48000 gives 21144000, whose remainder 24000 is half a cycle.
    const double cycles = std::fmod(frequency_ * static_cast<double>(n), rate_) / rate_;
    return static_cast<std::int16_t>(
        std::lround(amplitude_ * std::sin(2.0 * std::numbers::pi * cycles)));
  }

  double frequency_;
  double amplitude_;
  int rate_;
  std::uint64_t index_ = 0;
  std::vector<std::int16_t> period_;  // one period of a whole-hertz tone
};

// Converts any sample format, layout and rate to mono S16 at `rate`, and
// keeps what the caller has not taken yet.
class ToMono {
 public:
  bool init(AVChannelLayout layout, AVSampleFormat format, int in_rate, int out_rate,
            std::string &error) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext *swr = nullptr;
    int rc = swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, out_rate, &layout, format, in_rate,
                                 0, nullptr);
    // Ownership is taken before the result is checked, so a context that was allocated but fails
    // in swr_init is still freed.
    swr_.reset(swr);
    if (rc < 0 || (rc = swr_init(swr)) < 0) {
      error = "cannot set up the resampler: " + av_error_text(rc);
      return false;
    }
    return true;
  }

  // Converts `count` input samples (null input: flush what is delayed).
  void push(const std::uint8_t **data, int count) {
    // This is an upper bound that includes samples the resampler still holds back. The buffer
    // grows to it, then shrinks to what swr_convert really wrote; a conversion error counts as
    // zero samples.
    const int room = swr_get_out_samples(swr_.get(), count);
    if (room <= 0) return;
    const std::size_t old = pending_.size();
    pending_.resize(old + static_cast<std::size_t>(room));
    std::uint8_t *out = reinterpret_cast<std::uint8_t *>(pending_.data() + old);
    const int got = swr_convert(swr_.get(), &out, room, data, count);
    pending_.resize(old + static_cast<std::size_t>(std::max(got, 0)));
  }

  std::size_t take(std::span<std::int16_t> out) {
    const std::size_t n = std::min(out.size(), pending_.size() - taken_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(taken_), n, out.begin());
    taken_ += n;
    // Storage is reset only once everything is taken, so samples need not be shifted after each
    // partial read. Both read loops refill only after take has emptied the buffer, which keeps it
    // from growing without limit.
    if (taken_ == pending_.size()) {
      pending_.clear();
      taken_ = 0;
    }
    return n;
  }

  std::size_t available() const { return pending_.size() - taken_; }

 private:
  tools::SwrHandle swr_;
  std::vector<std::int16_t> pending_;
  // Samples of pending_ already handed out; never more than its size.
  std::size_t taken_ = 0;
};

// An audio file decoded with libavformat and libavcodec.
class FileSource final : public PcmSource {
 public:
  bool open(const std::string &path, int rate, bool loop, std::string &error) {
    loop_ = loop;
    AVFormatContext *format = nullptr;
    int rc = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
    if (rc < 0) return fail(error, "cannot open " + path + ": " + av_error_text(rc));
    // Ownership starts only after success, because avformat_open_input frees the context itself
    // when it fails.
    format_.reset(format);
    if ((rc = avformat_find_stream_info(format, nullptr)) < 0)
      return fail(error, "cannot read " + path + ": " + av_error_text(rc));
    const AVCodec *codec = nullptr;
    stream_ = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream_ < 0) return fail(error, path + " has no audio stream that can be decoded");
    decoder_.reset(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(decoder_.get(), format->streams[stream_]->codecpar);
    if ((rc = avcodec_open2(decoder_.get(), codec, nullptr)) < 0)
      return fail(error, "cannot decode " + path + ": " + av_error_text(rc));
    AVChannelLayout layout{};
    // Some files give a channel count without saying which speaker each channel is. The resampler
    // needs a real layout to mix down, so the default one for that count stands in, with at least
    // one channel.
    if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_default(&layout, std::max(decoder_->ch_layout.nb_channels, 1));
    else
      av_channel_layout_copy(&layout, &decoder_->ch_layout);
    const bool ok = mono_.init(layout, decoder_->sample_fmt, decoder_->sample_rate, rate, error);
    av_channel_layout_uninit(&layout);
    if (!ok) return false;
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    return true;
  }

  std::size_t read(std::span<std::int16_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      done += mono_.take(out.subspan(done));
      // A frame may give no output yet while the resampler holds it back; take then returns 0 and
      // the loop decodes another. Only a false from decode_more makes the result short.
      if (done < out.size() && !decode_more()) break;
    }
    return done;
  }

 private:
  // Decodes at least one more frame into the resampler; false at the end.
  bool decode_more() {
    for (;;) {
      const int rc = avcodec_receive_frame(decoder_.get(), frame_.get());
      if (rc == 0) {
        mono_.push(const_cast<const std::uint8_t **>(frame_->extended_data), frame_->nb_samples);
        samples_this_pass_ += static_cast<std::size_t>(frame_->nb_samples);
        av_frame_unref(frame_.get());
        return true;
      }
      if (rc == AVERROR_EOF) {
        if (!restart()) {
          // Samples still delayed in the resampler are pushed out once, after the last pass. The
          // next call finds flushed_ set and reports the end.
          if (flushed_) return false;
          flushed_ = true;
          mono_.push(nullptr, 0);
          return mono_.available() > 0;
        }
        continue;
      }
      // EAGAIN means the decoder wants input before it can give a frame; any other error ends the
      // source.
      if (rc != AVERROR(EAGAIN)) return false;
      feed_packet();
    }
  }

  void feed_packet() {
    for (;;) {
      const int rc = av_read_frame(format_.get(), packet_.get());
      if (rc < 0) {
        // Any read failure, not just end of file, is handled as the end of the input. The null
        // packet makes the decoder hand over the frames it still holds and then report
        // AVERROR_EOF, which leads decode_more to restart or finish.
        avcodec_send_packet(decoder_.get(), nullptr);  // drain the decoder
        return;
      }
      const bool ours = packet_->stream_index == stream_;
      if (ours) avcodec_send_packet(decoder_.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (ours) return;
    }
  }

  // Starts the file again when looping; a pass without a sample ends it, so
  // that an empty file cannot spin.
  bool restart() {
    if (!loop_ || samples_this_pass_ == 0) return false;
    // Cleared before the seek, so that after a failed seek later calls also stop at the check
    // above.
    samples_this_pass_ = 0;
    if (av_seek_frame(format_.get(), stream_, 0, AVSEEK_FLAG_BACKWARD) < 0 &&
        avformat_seek_file(format_.get(), -1, INT64_MIN, 0, 0, 0) < 0)
      return false;
    // A drained decoder keeps answering AVERROR_EOF until it is flushed. The resampler is left
    // alone, so its delayed samples run on into the next pass without a gap.
    avcodec_flush_buffers(decoder_.get());
    return true;
  }

  tools::InputFormatHandle format_;
  tools::CodecContextHandle decoder_;
  tools::AvFrameHandle frame_;
  tools::PacketHandle packet_;
  ToMono mono_;
  int stream_ = -1;
  bool loop_ = false;
  bool flushed_ = false;
  std::size_t samples_this_pass_ = 0;
};

struct PcmDeleter {
  void operator()(snd_pcm_t *pcm) const { snd_pcm_close(pcm); }
};

// A live ALSA capture device, read as S16 mono at 48000 Hz and resampled.
class AlsaSource final : public PcmSource {
 public:
  static constexpr int kCaptureRate = 48000;
  static constexpr snd_pcm_uframes_t kChunk = kCaptureRate / 100;  // 10 ms a read

  bool open(const std::string &device, int rate, std::string &error) {
    snd_pcm_t *pcm = nullptr;
    int rc = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, 0);
    if (rc < 0) {
      error = "cannot open ALSA capture device " + device + ": " + snd_strerror(rc);
      return false;
    }
    pcm_.reset(pcm);
    // One channel, with ALSA's own resampling allowed for hardware that lacks this rate, and a
    // latency of 200000 microseconds.
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                            kCaptureRate, 1, 200000);
    if (rc < 0) {
      error = "cannot capture S16 mono at 48000 Hz from " + device + ": " + snd_strerror(rc);
      return false;
    }
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    return mono_.init(mono, AV_SAMPLE_FMT_S16, kCaptureRate, rate, error);
  }

  std::size_t read(std::span<std::int16_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      done += mono_.take(out.subspan(done));
      if (done < out.size() && !capture_chunk()) break;
    }
    return done;
  }

 private:
  bool capture_chunk() {
    std::int16_t chunk[kChunk];
    // Up to three tries. snd_pcm_recover prepares the device again after an overrun or a suspend,
    // and the next try reads afresh; an error it cannot handle ends the source at once, which
    // read's caller sees as the end of the input.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const snd_pcm_sframes_t got = snd_pcm_readi(pcm_.get(), chunk, kChunk);
      if (got > 0) {
        // Mono interleaved data is a single plane and one frame is one sample, so the frame count
        // from ALSA can be passed on as it is.
        const std::uint8_t *planes[] = {reinterpret_cast<const std::uint8_t *>(chunk)};
        mono_.push(planes, static_cast<int>(got));
        return true;
      }
      if (got == 0) continue;
      if (snd_pcm_recover(pcm_.get(), static_cast<int>(got), 1) < 0) return false;
    }
    return false;
  }

  std::unique_ptr<snd_pcm_t, PcmDeleter> pcm_;
  ToMono mono_;
};

}  // namespace

std::unique_ptr<PcmSource> open_source(const Options &o, int rate, std::string &error) {
  switch (o.input) {
    case InputKind::tone:
      return std::make_unique<ToneSource>(o.tone_frequency, o.tone_level_dbfs, rate);
    case InputKind::file: {
      auto source = std::make_unique<FileSource>();
      if (!source->open(o.input_name, rate, o.loop, error)) return nullptr;
      return source;
    }
    case InputKind::alsa: {
      auto source = std::make_unique<AlsaSource>();
      if (!source->open(o.input_name, rate, error)) return nullptr;
      return source;
    }
  }
  return nullptr;
}

// Opening alone does not prove a file usable, so one sample is also decoded and the source is then
// thrown away. A looping file without samples still ends here, since restart refuses a pass that
// gave none. A tone or capture device returns empty without being tried.
std::string probe_input(const Options &o) {
  if (o.input != InputKind::file) return {};  // a capture device may be busy until a client comes
  std::string error;
  auto source = open_source(o, 48000, error);
  if (!source) return error;
  std::int16_t sample[1];
  if (source->read(sample) == 0) return o.input_name + " holds no audio";
  return {};
}

}  // namespace zelaudio::mediad
