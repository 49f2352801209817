// Where a recording goes: a container file written through libavformat, or
// the bare frames on standard output.
#pragma once

#include <zelaudio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec_packets.h"
#include "codec_traits.h"

namespace zelaudio::cli {

// The container named by the output's extension ("-" is kBare).
std::optional<Container> container_for(std::string_view output);

// The codec a container implies when none was asked for.
ZELAudioCodec default_codec(Container container);

bool container_holds(Container container, ZELAudioCodec codec);

// "WAV", "ADTS", ... for messages.
std::string_view container_name(Container container);

class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // Throws a Failure when the frame cannot be written.
  virtual void write(const ZELAudioFrame &frame) = 0;
  // Completes the output (headers, sizes, index); throws on failure.
  virtual void finish() = 0;
  // False once the reader of standard output has gone away.
  virtual bool open() const { return true; }
};

// Opens (creating or replacing) the output for a stream of this format.
std::unique_ptr<FrameWriter> open_writer(Container container, const std::string &output,
                                         const StreamFormat &format);

}  // namespace zelaudio::cli
