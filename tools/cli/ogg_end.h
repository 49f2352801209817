// The end-of-stream flag of an Ogg recording, whatever the muxer left.
// libavformat's Ogg muxer sets it at the trailer on a page it still holds;
// a recording that ends right after a flush (a stop signal, a daemon that
// stopped sending, a full disk) has none left, and its stream would have no
// end. This follows the pages as they are written and ends the stream
// itself when it has to.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "file_io.h"

namespace zelaudio::cli {

class OggEnd {
 public:
  // Takes the bytes written at `offset`, in order, from the first page on.
  void written(std::int64_t offset, std::span<const std::uint8_t> bytes);
  // The output was flushed: it ends where the last whole page does.
  void flushed() { flushed_ = last_; }

  // Ends the stream the file holds now: after the last page written, or
  // (`at_flush`) after the last flush, to which the file was cut back. A
  // file gets the flag on that page, which needs no space; a pipe gets a
  // page of its own. False when the file took neither.
  bool end(OutputFile &file, bool at_flush);

 private:
  struct Page {
    std::int64_t offset = 0;
    std::vector<std::uint8_t> bytes;  // empty: none yet
  };

  std::size_t missing() const;

  Page last_;          // the last whole page written
  Page flushed_;       // the last whole page at the last flush
  Page current_;       // the page being written
  bool lost_ = false;  // the bytes were no Ogg pages: nothing is followed
};

}  // namespace zelaudio::cli
