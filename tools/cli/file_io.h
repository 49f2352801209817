// Files as the tool opens them: a name is always a path in the file
// system, and "-" alone is standard output (record) or standard input
// (play). Nothing else in a name is interpreted; libavformat reads and
// writes through these objects and never opens anything by name itself.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace zelaudio::cli {

// "-" names standard input or output.
inline bool is_standard_stream(const std::string &name) {
  return name == "-";
}

struct AvioFreer {
  void operator()(AVIOContext *context) const;
};
using AvioHandle = std::unique_ptr<AVIOContext, AvioFreer>;

class StopSignal;

// The file a recording is written to, created (or replaced) at the start.
// No wait on it outlasts a stop signal for long: neither for a reader to
// open a FIFO nor for a pipe that takes nothing.
class OutputFile {
 public:
  // Throws a Failure when the file cannot be created, or when a stop signal
  // comes before a reader opens the FIFO of that name.
  OutputFile(const std::string &name, StopSignal &stop);
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile();

  // What messages call the file: its name, or "standard output".
  const std::string &label() const { return label_; }
  // Whether the file can be written at any offset (not a pipe, not a
  // terminal, not opened for appending).
  bool seekable() const { return seekable_; }
  // Bytes the file holds from the start of the recording.
  std::int64_t size() const { return size_; }
  // No more can be written: the reader of a pipe has gone away (it has all
  // it wanted), or the output was given up on (below).
  bool reader_gone() const { return reader_gone_ || given_up_; }
  // After a stop signal the output took nothing for the stop grace.
  bool given_up() const { return given_up_; }
  // The error of the last failed write, 0 when none failed.
  int write_error() const { return write_error_; }

  // Writes all of `bytes` at the end; false on a failure (see above).
  bool append(std::span<const std::uint8_t> bytes);
  // Overwrites bytes already written, as header sizes are; needs no space.
  bool overwrite(std::int64_t offset, std::span<const std::uint8_t> bytes);
  // Cuts the file to `size` bytes.
  bool truncate(std::int64_t size);

  // What libavformat wrote, and where, once it is in the file.
  using Watcher = std::function<void(std::int64_t offset, std::span<const std::uint8_t> bytes)>;

  // An I/O context for libavformat that writes here (and seeks, when the
  // file can), telling `watcher` of each write. The file must outlive it.
  AvioHandle avio(Watcher watcher = {});

 private:
  // Waits until a pipe, FIFO or socket takes bytes; false once it was given up on.
  bool wait_writable();

  std::string label_;
  StopSignal &stop_;
  int fd_ = -1;
  bool owned_ = false;  // closed at the end (not standard output)
  bool seekable_ = false;
  std::int64_t base_ = 0;  // where the recording starts in the file
  std::int64_t size_ = 0;
  std::int64_t position_ = 0;  // of libavformat's writes, from base_
  Watcher watcher_;
  bool reader_gone_ = false;
  bool given_up_ = false;
  int write_error_ = 0;
};

// How long an output may take nothing after a stop signal before the
// recording gives up on it.
inline constexpr std::chrono::milliseconds kStopGrace{500};

// The file a playback reads.
class InputFile {
 public:
  // Throws a Failure when the file cannot be opened.
  explicit InputFile(const std::string &name);
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;
  ~InputFile();

  const std::string &label() const { return label_; }
  AvioHandle avio();

 private:
  std::string label_;
  int fd_ = -1;
  bool owned_ = false;
  bool seekable_ = false;
};

// Opens nothing: given to libavformat as its way of opening further files
// by name (playlists, references), so that a file cannot make it reach for
// a URL.
int refuse_to_open(AVFormatContext *context, AVIOContext **pb, const char *url, int flags,
                   AVDictionary **options);

}  // namespace zelaudio::cli
