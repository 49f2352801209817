#include "encoder.h"

#include "av_handles.h"
#include "codec_framing.h"
#include "fail.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}
#include <opus.h>

#include <algorithm>
#include <array>

namespace zelaudio::mediad {
namespace {

using tools::fail;

constexpr int kOpusComplexity = 5;  // holds many real-time streams on few cores
constexpr std::size_t kMaxOpusPacket = 1500;

// Reads one frame of PCM, padding the input's last partial frame with
// silence; false when nothing at all was left.
bool read_frame_pcm(PcmSource &source, std::vector<std::int16_t> &pcm) {
  const std::size_t got = source.read(pcm);
  if (got == 0) return false;
  std::fill(pcm.begin() + static_cast<std::ptrdiff_t>(got), pcm.end(), 0);
  return true;
}

class RawEncoder final : public Encoder {
 public:
  RawEncoder(int frame_samples, int rate)
      : Encoder(frame_samples, rate), pcm_(static_cast<std::size_t>(frame_samples)) {}

  bool next_frame(PcmSource &source, std::vector<std::uint8_t> &out) override {
    if (!read_frame_pcm(source, pcm_)) return false;
    out.resize(pcm_.size() * 2);
    for (std::size_t i = 0; i < pcm_.size(); ++i) {  // little-endian whatever the host
      const auto v = static_cast<std::uint16_t>(pcm_[i]);
      out[2 * i] = static_cast<std::uint8_t>(v & 0xff);
      out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return true;
  }

 private:
  std::vector<std::int16_t> pcm_;
};

// The ADTS header of one AAC-LC mono frame of `payload` bytes.
std::array<std::uint8_t, ZEL_FRAMING_ADTS_HEADER_SIZE> adts_header(int sample_rate,
                                                                   std::size_t payload) {
  // Only the stream rates reach here, each with an index, and an AAC frame
  // of 1024 samples is always much shorter than an ADTS frame may be.
  std::array<std::uint8_t, ZEL_FRAMING_ADTS_HEADER_SIZE> header{};
  zel_framing_write_adts(header.data(), ZEL_FRAMING_AAC_LC,
                         zel_framing_adts_rate_index(sample_rate), 1, payload);
  return header;
}

// G.711, G.726 and AAC through libavcodec.
class LibavEncoder final : public Encoder {
 public:
  LibavEncoder(int frame_samples, int rate, bool adts)
      : Encoder(frame_samples, rate), adts_(adts), pcm_(static_cast<std::size_t>(frame_samples)) {}

  bool open(AVCodecID id, int bit_rate, std::string &error) {
    const AVCodec *codec = avcodec_find_encoder(id);
    if (codec == nullptr) return fail(error, std::string("no encoder for ") + avcodec_get_name(id));
    context_.reset(avcodec_alloc_context3(codec));
    AVCodecContext *c = context_.get();
    c->sample_rate = encoding_rate();
    c->ch_layout = AV_CHANNEL_LAYOUT_MONO;
    c->sample_fmt = id == AV_CODEC_ID_AAC ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
    c->bit_rate = bit_rate;
    if (id == AV_CODEC_ID_AAC) c->profile = FF_PROFILE_AAC_LOW;
    const int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0) return fail(error, std::string("cannot open the ") + codec->name + " encoder");
    // The G.726 encoder picks a frame size of about a kilobyte, but it codes
    // sample by sample; a frame of one period keeps one period per PULL.
    if (id != AV_CODEC_ID_AAC) c->frame_size = frame_samples();
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    return true;
  }

  bool next_frame(PcmSource &source, std::vector<std::uint8_t> &out) override {
    for (;;) {
      const int rc = avcodec_receive_packet(context_.get(), packet_.get());
      if (rc == 0) {
        store_packet(out);
        return true;
      }
      if (rc != AVERROR(EAGAIN) || !send_more(source)) return false;
    }
  }

 private:
  void store_packet(std::vector<std::uint8_t> &out) {
    const auto size = static_cast<std::size_t>(packet_->size);
    out.clear();
    if (adts_) {
      const auto header = adts_header(encoding_rate(), size);
      out.assign(header.begin(), header.end());
    }
    out.insert(out.end(), packet_->data, packet_->data + size);
    av_packet_unref(packet_.get());
  }

  // Sends one frame of input, or the end of input once.
  bool send_more(PcmSource &source) {
    if (ended_) return false;
    if (!read_frame_pcm(source, pcm_)) {
      ended_ = true;
      return avcodec_send_frame(context_.get(), nullptr) == 0;
    }
    AVFrame *f = frame_.get();
    av_frame_unref(f);
    f->nb_samples = frame_samples();
    f->format = context_->sample_fmt;
    f->sample_rate = encoding_rate();
    av_channel_layout_copy(&f->ch_layout, &context_->ch_layout);
    if (av_frame_get_buffer(f, 0) < 0) return false;
    if (context_->sample_fmt == AV_SAMPLE_FMT_FLTP) {
      auto *plane = reinterpret_cast<float *>(f->data[0]);
      for (std::size_t i = 0; i < pcm_.size(); ++i)
        plane[i] = static_cast<float>(pcm_[i]) / 32768.0f;
    } else {
      std::copy(pcm_.begin(), pcm_.end(), reinterpret_cast<std::int16_t *>(f->data[0]));
    }
    return avcodec_send_frame(context_.get(), f) == 0;
  }

  bool adts_;
  bool ended_ = false;
  std::vector<std::int16_t> pcm_;
  tools::CodecContextHandle context_;
  tools::AvFrameHandle frame_;
  tools::PacketHandle packet_;
};

struct OpusDeleter {
  void operator()(OpusEncoder *e) const { opus_encoder_destroy(e); }
};

class OpusFrameEncoder final : public Encoder {
 public:
  explicit OpusFrameEncoder(int rate)
      : Encoder(rate * ZEL_FRAMING_OPUS_FRAME_MS / 1000, rate),
        pcm_(static_cast<std::size_t>(frame_samples())) {}

  bool open(int bit_rate, std::string &error) {
    int rc = OPUS_OK;
    // This application's delay is the pre-skip that files of these packets
    // state (ZEL_FRAMING_OPUS_PRE_SKIP; tests/common checks the two agree).
    encoder_.reset(opus_encoder_create(encoding_rate(), 1, OPUS_APPLICATION_AUDIO, &rc));
    if (rc != OPUS_OK || !encoder_) {
      error = std::string("cannot create the Opus encoder: ") + opus_strerror(rc);
      return false;
    }
    opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(bit_rate));
    opus_encoder_ctl(encoder_.get(), OPUS_SET_COMPLEXITY(kOpusComplexity));
    return true;
  }

  bool next_frame(PcmSource &source, std::vector<std::uint8_t> &out) override {
    if (!read_frame_pcm(source, pcm_)) return false;
    out.resize(kMaxOpusPacket);
    const opus_int32 size = opus_encode(encoder_.get(), pcm_.data(), frame_samples(), out.data(),
                                        static_cast<opus_int32>(out.size()));
    if (size < 0) return false;
    out.resize(static_cast<std::size_t>(size));
    return true;
  }

 private:
  std::vector<std::int16_t> pcm_;
  std::unique_ptr<OpusEncoder, OpusDeleter> encoder_;
};

}  // namespace

int encoding_rate(const OpenRequest &r) {
  // Opus has no 32000 Hz mode; 48000 Hz plays on every Opus decoder.
  return r.codec == Codec::opus && r.sample_rate == 32000 ? 48000 : r.sample_rate;
}

std::unique_ptr<Encoder> make_encoder(const OpenRequest &r, const Options &o, std::string &error) {
  const int rate = encoding_rate(r);
  const int period = rate / 1000 * o.period_ms;
  switch (r.codec) {
    case Codec::raw: return std::make_unique<RawEncoder>(period, rate);
    case Codec::g711:
    case Codec::g726:
    case Codec::aac: {
      const bool aac = r.codec == Codec::aac;
      auto encoder = std::make_unique<LibavEncoder>(aac ? ZEL_FRAMING_AAC_FRAME_SAMPLES : period,
                                                    rate, r.adts);
      const AVCodecID id = aac                      ? AV_CODEC_ID_AAC
                           : r.codec == Codec::g726 ? AV_CODEC_ID_ADPCM_G726LE
                           : o.g711_alaw            ? AV_CODEC_ID_PCM_ALAW
                                                    : AV_CODEC_ID_PCM_MULAW;
      if (!encoder->open(id, r.bit_rate, error)) return nullptr;
      return encoder;
    }
    case Codec::opus: {
      auto encoder = std::make_unique<OpusFrameEncoder>(rate);
      if (!encoder->open(r.bit_rate, error)) return nullptr;
      return encoder;
    }
  }
  error = "unknown codec";
  return nullptr;
}

}  // namespace zelaudio::mediad
