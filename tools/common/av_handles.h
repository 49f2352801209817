// Owners for FFmpeg's handles, and FFmpeg's error text, for the tools.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <string>

namespace zelaudio::tools {

inline std::string av_error_text(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // For an unknown code FFmpeg still writes a generic text, so the result needs no check.
  av_strerror(error, text, sizeof text);
  return text;
}

struct InputFormatCloser {
  // FFmpeg's freeing calls take the address of the pointer and null it. Here that clears only the
  // by-value parameter, which is enough because unique_ptr drops its own copy.
  void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
using InputFormatHandle = std::unique_ptr<AVFormatContext, InputFormatCloser>;

// An output context and the file it may have opened.
struct OutputFormatCloser {
  void operator()(AVFormatContext *context) const {
    // Must come before the context is freed, as pb is reachable only through it. A pb still null,
    // when opening failed, is accepted. No trailer is written here, so av_write_trailer belongs
    // before the handle is released.
    if (!(context->oformat->flags & AVFMT_NOFILE)) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};
using OutputFormatHandle = std::unique_ptr<AVFormatContext, OutputFormatCloser>;

struct CodecContextFreer {
  void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
using CodecContextHandle = std::unique_ptr<AVCodecContext, CodecContextFreer>;

struct PacketFreer {
  void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
using PacketHandle = std::unique_ptr<AVPacket, PacketFreer>;

struct AvFrameFreer {
  void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
using AvFrameHandle = std::unique_ptr<AVFrame, AvFrameFreer>;

struct SwrFreer {
  void operator()(SwrContext *context) const { swr_free(&context); }
};
using SwrHandle = std::unique_ptr<SwrContext, SwrFreer>;

}  // namespace zelaudio::tools
