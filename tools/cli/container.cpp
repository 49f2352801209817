#include "container.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "av_handles.h"
#include "failure.h"

namespace zelaudio::cli {
using namespace zelaudio::tools;

namespace {

struct ContainerInfo {
  Container container;
  std::string_view extension;
  const char *muxer;
  std::string_view name;
};

constexpr ContainerInfo kContainers[] = {
    {Container::kWav, ".wav", "wav", "WAV"},
    {Container::kAdts, ".aac", "adts", "ADTS"},
    {Container::kOgg, ".opus", "ogg", "Ogg"},
    {Container::kOgg, ".ogg", "ogg", "Ogg"},
    {Container::kMatroska, ".mka", "matroska", "Matroska"},
};

const ContainerInfo &info(Container container) {
  for (const auto &entry : kContainers)
    if (entry.container == container) return entry;
  static constexpr ContainerInfo kBareInfo{Container::kBare, "", nullptr, "bare"};
  return kBareInfo;
}

// Daemon timestamps are microseconds.
constexpr AVRational kTimestampBase{1, 1000000};

std::span<const std::uint8_t> bytes_of(const ZELAudioFrame &frame) {
  return {static_cast<const std::uint8_t *>(frame.data), frame.data ? frame.size : 0};
}

class MuxedWriter final : public FrameWriter {
 public:
  MuxedWriter(Container container, const std::string &path, const StreamFormat &format)
      : format_(format), maker_(format), packet_(av_packet_alloc()) {
    AVFormatContext *raw = nullptr;
    const int made =
        avformat_alloc_output_context2(&raw, nullptr, info(container).muxer, path.c_str());
    if (made < 0) throw Failure("cannot set up " + path + ": " + av_error_text(made));
    context_.reset(raw);
    if (packet_ == nullptr) throw Failure("out of memory");
    const int opened = avio_open(&context_->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (opened < 0) throw Failure("cannot create " + path + ": " + av_error_text(opened));
    path_ = path;
  }

  void write(const ZELAudioFrame &frame) override {
    const auto bytes = bytes_of(frame);
    if (stream_ == nullptr) start(bytes, frame.timestamp);
    const auto packet = maker_.make(bytes);
    if (packet.bytes.empty()) return;
    const std::int64_t pts = std::max(timestamp_pts(frame.timestamp), next_pts_);
    next_pts_ = pts + packet.samples;
    const int sized = av_new_packet(packet_.get(), static_cast<int>(packet.bytes.size()));
    if (sized < 0) throw Failure("out of memory");
    std::memcpy(packet_->data, packet.bytes.data(), packet.bytes.size());
    packet_->pts = packet_->dts = pts;
    packet_->duration = packet.samples;
    packet_->stream_index = stream_->index;
    av_packet_rescale_ts(packet_.get(), sample_base(), stream_->time_base);
    const int written = av_write_frame(context_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (written < 0) throw Failure("cannot write " + path_ + ": " + av_error_text(written));
  }

  void finish() override {
    if (stream_ == nullptr) start({}, 0);
    const int trailer = av_write_trailer(context_.get());
    if (trailer < 0) throw Failure("cannot finish " + path_ + ": " + av_error_text(trailer));
    const int closed = avio_closep(&context_->pb);
    if (closed < 0) throw Failure("cannot finish " + path_ + ": " + av_error_text(closed));
  }

 private:
  AVRational sample_base() const { return {1, format_.coded_rate}; }

  std::int64_t timestamp_pts(guint64 timestamp) const {
    const auto since_first = static_cast<std::int64_t>(timestamp - first_timestamp_);
    return av_rescale_q(since_first, kTimestampBase, sample_base());
  }

  // Describes the stream and writes the header, once the first frame (which
  // AAC's configuration comes from) is known.
  void start(std::span<const std::uint8_t> first_frame, guint64 first_timestamp) {
    first_timestamp_ = first_timestamp;
    setup_ = format_.packets->setup(format_, first_frame);
    stream_ = avformat_new_stream(context_.get(), nullptr);
    if (stream_ == nullptr) throw Failure("out of memory");
    AVCodecParameters *par = stream_->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = format_.id;
    par->sample_rate = format_.coded_rate;
    av_channel_layout_default(&par->ch_layout, format_.channels);
    par->bits_per_coded_sample = setup_.bits_per_coded_sample;
    par->block_align = setup_.block_align;
    par->bit_rate = setup_.bit_rate;
    par->initial_padding = setup_.initial_padding;
    if (!setup_.extradata.empty()) {
      par->extradata = static_cast<std::uint8_t *>(
          av_mallocz(setup_.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (par->extradata == nullptr) throw Failure("out of memory");
      std::memcpy(par->extradata, setup_.extradata.data(), setup_.extradata.size());
      par->extradata_size = static_cast<int>(setup_.extradata.size());
    }
    stream_->time_base = sample_base();
    const int header = avformat_write_header(context_.get(), nullptr);
    if (header < 0) throw Failure("cannot write " + path_ + ": " + av_error_text(header));
  }

  StreamFormat format_;
  PacketMaker maker_;
  PacketHandle packet_;
  OutputFormatHandle context_;
  AVStream *stream_ = nullptr;
  CodecSetup setup_{};
  std::string path_;
  guint64 first_timestamp_ = 0;
  std::int64_t next_pts_ = 0;
};

// The frames exactly as the daemon sent them, for pipes.
class BareWriter final : public FrameWriter {
 public:
  void write(const ZELAudioFrame &frame) override {
    auto bytes = bytes_of(frame);
    while (open_ && !bytes.empty()) {
      const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (written > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(written));
      } else if (written < 0 && errno == EPIPE) {
        open_ = false;  // the reader has all it wanted
      } else if (written < 0 && errno != EINTR) {
        throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
      }
    }
  }
  void finish() override {}
  bool open() const override { return open_; }

 private:
  bool open_ = true;
};

}  // namespace

std::optional<Container> container_for(std::string_view output) {
  if (output == "-") return Container::kBare;
  const auto dot = output.rfind('.');
  if (dot == std::string_view::npos || output.find('/', dot) != std::string_view::npos)
    return std::nullopt;
  std::string extension(output.substr(dot));
  for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto &entry : kContainers)
    if (entry.extension == extension) return entry.container;
  return std::nullopt;
}

ZELAudioCodec default_codec(Container container) {
  for (const auto &row : codec_table())
    if (row.container == container) return row.codec;
  return codec_table().front().codec;  // Matroska and bare: raw
}

bool container_holds(Container container, ZELAudioCodec codec) {
  return container == Container::kMatroska || container == Container::kBare ||
         traits(codec).container == container;
}

std::string_view container_name(Container container) {
  return info(container).name;
}

std::unique_ptr<FrameWriter> open_writer(Container container, const std::string &output,
                                         const StreamFormat &format) {
  if (container == Container::kBare) return std::make_unique<BareWriter>();
  return std::make_unique<MuxedWriter>(container, output, format);
}

}  // namespace zelaudio::cli
