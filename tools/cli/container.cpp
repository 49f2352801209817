#include "container.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "av_handles.h"
#include "failure.h"
#include "ogg_end.h"

namespace zelaudio::cli {
using namespace zelaudio::tools;

namespace {

struct ContainerInfo {
  Container container;
  std::string_view option;  // what --container takes
  std::string_view extension;
  const char *muxer;
  std::string_view name;
  std::string_view article;  // before the name
  // The muxer keeps the last audio packet back, even through a flush, to
  // put it in the cluster of the next (libavformat's Matroska muxer).
  bool holds_last_packet;
};

constexpr ContainerInfo kContainers[] = {
    {Container::kWav, "wav", ".wav", "wav", "WAV", "a", false},
    {Container::kAdts, "adts", ".aac", "adts", "ADTS", "an", false},
    {Container::kOgg, "ogg", ".opus", "ogg", "Ogg", "an", false},
    {Container::kOgg, "ogg", ".ogg", "ogg", "Ogg", "an", false},
    {Container::kMatroska, "mka", ".mka", "matroska", "Matroska", "a", true},
    {Container::kBare, "bare", "", nullptr, "bare", "a", false},
};

const ContainerInfo &info(Container container) {
  return *std::find_if(std::begin(kContainers), std::end(kContainers),
                       [&](const auto &entry) { return entry.container == container; });
}

// Packet bytes written since the last flush, at most, before the next one.
constexpr std::int64_t kFlushBytes = 64 * 1024;

// Daemon timestamps are microseconds.
constexpr AVRational kTimestampBase{1, 1000000};

std::span<const std::uint8_t> bytes_of(const ZELAudioFrame &frame) {
  return {static_cast<const std::uint8_t *>(frame.data), frame.data ? frame.size : 0};
}

std::array<std::uint8_t, 4> le32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

class MuxedWriter final : public FrameWriter {
 public:
  MuxedWriter(Container container, OutputFile &file, const StreamFormat &format)
      : file_(file),
        format_(format),
        maker_(format),
        packet_(av_packet_alloc()),
        wav_(container == Container::kWav),
        holds_last_packet_(info(container).holds_last_packet),
        ogg_end_(container == Container::kOgg ? std::make_optional<OggEnd>() : std::nullopt),
        avio_(file.avio(page_watcher())) {
    AVFormatContext *raw = nullptr;
    const int made = avformat_alloc_output_context2(&raw, nullptr, info(container).muxer, nullptr);
    if (made < 0) throw Failure("cannot set up " + file.label() + ": " + av_error_text(made));
    context_.reset(raw);
    if (packet_ == nullptr) throw Failure("out of memory");
    context_->pb = avio_.get();
    context_->flags |= AVFMT_FLAG_CUSTOM_IO;
  }

  // The I/O context is ours, not the format context's to close.
  ~MuxedWriter() override {
    if (context_) context_->pb = nullptr;
  }

  void write(const ZELAudioFrame &frame) override {
    if (failed_ || !open()) return;
    const auto bytes = bytes_of(frame);
    if (stream_ == nullptr) start(bytes, frame.timestamp);
    ++frames_;
    const Packet packet = packet_of(bytes);
    if (packet.bytes.empty()) return;
    const std::int64_t pts = std::max(timestamp_pts(frame.timestamp), next_pts_);
    last_pts_ = pts;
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
    if (written < 0) fail("cannot write ", written);
    // Also by size, so that a full disk, or a kill, never costs more than
    // this much however fast the frames come.
    unflushed_bytes_ += static_cast<std::int64_t>(packet.bytes.size());
    if (unflushed_bytes_ >= kFlushBytes) flush();
  }

  void flush() override {
    if (stream_ == nullptr || failed_ || !open()) return;
    // Muxers that gather packets (Ogg pages, Matroska clusters) end the
    // current one; then libavformat's buffer goes to the file.
    av_write_frame(context_.get(), nullptr);
    avio_flush(context_->pb);
    if (context_->pb->error < 0) fail("cannot write ", context_->pb->error);
    if (wav_) update_wav_sizes();
    flushed_samples_ = holds_last_packet_ ? last_pts_ : next_pts_;
    flushed_size_ = file_.size();
    unflushed_bytes_ = 0;
    if (ogg_end_) ogg_end_->flushed();
  }

  void finish() override {
    if (!failed_ && open() && stream_ == nullptr) start({}, 0);
    if (failed_ || !open()) return keep_what_arrived();
    const int trailer = av_write_trailer(context_.get());
    if (trailer >= 0) avio_flush(context_->pb);
    const int result = trailer < 0 ? trailer : context_->pb->error;
    if (result < 0) fail("cannot finish ", result);
    if (ogg_end_ && !ogg_end_->end(file_, false)) {
      fail("cannot finish ", AVERROR(file_.write_error() != 0 ? file_.write_error() : EIO));
    }
    flushed_samples_ = next_pts_;
  }

  bool open() const override { return !file_.reader_gone(); }

  double kept_seconds() const override {
    return static_cast<double>(flushed_samples_) / format_.coded_rate;
  }

 private:
  // The frame as a packet; a frame its codec cannot have made ends the
  // recording with a message that names it.
  Packet packet_of(std::span<const std::uint8_t> bytes) {
    try {
      return maker_.make(bytes);
    } catch (const Failure &failure) {
      throw Failure("frame " + std::to_string(frames_) + " from the media daemon is " +
                    failure.what());
    }
  }

  // Ogg's pages are followed as they reach the file; the other containers'
  // needs nothing of the kind.
  OutputFile::Watcher page_watcher() {
    if (!ogg_end_) return {};
    return [this](std::int64_t offset, std::span<const std::uint8_t> bytes) {
      ogg_end_->written(offset, bytes);
    };
  }

  AVRational sample_base() const { return {1, format_.coded_rate}; }

  std::int64_t timestamp_pts(guint64 timestamp) const {
    const auto since_first = static_cast<std::int64_t>(timestamp - first_timestamp_);
    return av_rescale_q(since_first, kTimestampBase, sample_base());
  }

  // A reader that went away is no failure: it has what it wanted.
  void fail(const char *what, int error) {
    if (!open()) return;
    keep_what_arrived();
    failed_ = true;
    throw Failure(what + file_.label() + ": " + av_error_text(error));
  }

  // After a failure: a WAV's header is made to describe the whole blocks
  // that reached the file, which needs no space; the other containers are
  // cut back to the last flush, where their pages, clusters or frames end,
  // so that no half-written one is left for players to stumble on.
  void keep_what_arrived() {
    if (!wav_) {
      if (file_.truncate(flushed_size_) && ogg_end_) ogg_end_->end(file_, true);
      return;
    }
    if (data_start_ == 0) return;
    const std::int64_t block = std::max(setup_.block_align, 1);
    const std::int64_t data = std::max<std::int64_t>(file_.size() - data_start_, 0) / block * block;
    file_.truncate(data_start_ + data);
    update_wav_sizes();
    flushed_samples_ = data * 8 / (std::int64_t{format_.bits_per_sample} * format_.channels);
  }

  // The RIFF and data chunk sizes for what the file holds now, so that a
  // recording cut short by a kill still opens with its length.
  void update_wav_sizes() {
    if (data_start_ == 0 || !file_.seekable()) return;
    const std::int64_t size = file_.size();
    file_.overwrite(4, le32(static_cast<std::uint32_t>(size - 8)));
    file_.overwrite(data_start_ - 4, le32(static_cast<std::uint32_t>(size - data_start_)));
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
    if (header < 0) fail("cannot write ", header);
    // The WAV muxer's header ends with the data chunk's tag and size.
    if (wav_) data_start_ = avio_tell(context_->pb);
  }

  OutputFile &file_;
  StreamFormat format_;
  PacketMaker maker_;
  PacketHandle packet_;
  bool wav_;
  bool holds_last_packet_;
  std::optional<OggEnd> ogg_end_;  // Ogg: follows its pages, to end the stream
  AvioHandle avio_;
  OutputFormatHandle context_;  // after avio_: released before it
  AVStream *stream_ = nullptr;
  CodecSetup setup_{};
  guint64 first_timestamp_ = 0;
  std::int64_t last_pts_ = 0;  // where the last packet written starts
  std::int64_t next_pts_ = 0;
  std::int64_t flushed_samples_ = 0;  // what the file holds at the last flush
  std::int64_t flushed_size_ = 0;     // bytes in the file at the last flush
  std::int64_t unflushed_bytes_ = 0;  // of packets since then
  std::int64_t data_start_ = 0;       // WAV: where the samples begin
  bool failed_ = false;
  std::int64_t frames_ = 0;  // given to write, for messages
};

// The frames exactly as the daemon sent them.
class BareWriter final : public FrameWriter {
 public:
  BareWriter(OutputFile &file, const StreamFormat &format) : file_(file), format_(format) {}

  void write(const ZELAudioFrame &frame) override {
    if (!open()) return;
    const auto bytes = bytes_of(frame);
    const std::int64_t whole = file_.size();
    if (!file_.append(bytes) && open()) {
      file_.truncate(whole);  // no part of a frame is left at the end
      throw Failure("cannot write " + file_.label() + ": " + std::strerror(file_.write_error()));
    }
    samples_ += format_.packets->samples(format_, bytes);
  }
  void flush() override {}
  void finish() override {}
  bool open() const override { return !file_.reader_gone(); }
  double kept_seconds() const override {
    return static_cast<double>(samples_) / format_.coded_rate;
  }

 private:
  OutputFile &file_;
  StreamFormat format_;
  std::int64_t samples_ = 0;
};

}  // namespace

std::optional<Container> container_for(std::string_view output) {
  const auto dot = output.rfind('.');
  if (dot == std::string_view::npos || output.find('/', dot) != std::string_view::npos)
    return std::nullopt;
  std::string extension(output.substr(dot));
  for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto &entry : kContainers)
    if (!entry.extension.empty() && entry.extension == extension) return entry.container;
  return std::nullopt;
}

std::optional<Container> container_by_name(std::string_view name) {
  for (const auto &entry : kContainers)
    if (entry.option == name) return entry.container;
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

std::string container_file(Container container) {
  const ContainerInfo &entry = info(container);
  return std::string(entry.article) + " " + std::string(entry.name) + " file";
}

std::unique_ptr<FrameWriter> open_writer(Container container, OutputFile &file,
                                         const StreamFormat &format) {
  if (container == Container::kBare) return std::make_unique<BareWriter>(file, format);
  return std::make_unique<MuxedWriter>(container, file, format);
}

}  // namespace zelaudio::cli
