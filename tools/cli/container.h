// Where a recording goes: a container written through libavformat, or the
// bare frames, into a file or standard output.
#pragma once

#include <zelaudio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec_packets.h"
#include "codec_traits.h"
#include "file_io.h"

namespace zelaudio::cli {

// The container named by the output's extension.
std::optional<Container> container_for(std::string_view output);

// The container --container names: wav, adts, ogg, mka or bare.
std::optional<Container> container_by_name(std::string_view name);

// The codec a container implies when none was asked for.
ZELAudioCodec default_codec(Container container);

bool container_holds(Container container, ZELAudioCodec codec);

// "WAV", "ADTS", ... for messages.
std::string_view container_name(Container container);

// "a WAV file", "an ADTS file", ... for messages.
std::string container_file(Container container);

class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // Throws a Failure when the frame cannot be written.
  virtual void write(const ZELAudioFrame &frame) = 0;
  // Puts everything written so far on disk in a form players open; throws
  // a Failure when that fails.
  virtual void flush() = 0;
  // Completes the output (headers, sizes, index); throws on failure. After
  // a failed write it keeps what reached the file, as a file players open
  // where the container allows.
  virtual void finish() = 0;
  // False once the reader of a pipe has gone away.
  virtual bool open() const = 0;
  // Seconds of audio that reached the file, for a message after a failure.
  virtual double kept_seconds() const = 0;
};

// Starts the output for a stream of this format; `file` outlives it.
std::unique_ptr<FrameWriter> open_writer(Container container, OutputFile &file,
                                         const StreamFormat &format);

}  // namespace zelaudio::cli
