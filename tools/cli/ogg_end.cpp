#include "ogg_end.h"

extern "C" {
#include <libavutil/bswap.h>
#include <libavutil/crc.h>
}

#include <algorithm>
#include <cstring>

namespace zelaudio::cli {
namespace {

// The page header's fields.
constexpr std::size_t kHeaderBytes = 27;
constexpr std::size_t kFlagsAt = 5;
constexpr std::size_t kSequenceAt = 18;
constexpr std::size_t kChecksumAt = 22;
constexpr std::size_t kSegmentsAt = 26;
constexpr std::uint8_t kEndOfStream = 0x04;

void put_le32(std::vector<std::uint8_t> &page, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) page[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t le32(const std::vector<std::uint8_t> &page, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | page[at + i];
  return value;
}

// Ogg's CRC-32 (polynomial 0x04c11db7, not reflected) over the page with
// its checksum field zeroed, put in that field, least significant byte
// first. libavutil keeps such a CRC byte-swapped as it goes.
void seal(std::vector<std::uint8_t> &page) {
  put_le32(page, kChecksumAt, 0);
  const std::uint32_t swapped =
      av_crc(av_crc_get_table(AV_CRC_32_IEEE), 0, page.data(), page.size());
  put_le32(page, kChecksumAt, av_bswap32(swapped));
}

// The page that follows `page` in its stream, holds no packet and ends the
// stream at the same position.
std::vector<std::uint8_t> end_page_after(const std::vector<std::uint8_t> &page) {
  std::vector<std::uint8_t> end(page.begin(), page.begin() + kHeaderBytes);
  end[kFlagsAt] = kEndOfStream;
  put_le32(end, kSequenceAt, le32(page, kSequenceAt) + 1);
  end[kSegmentsAt] = 0;
  seal(end);
  return end;
}

}  // namespace

// Bytes still missing from the page being written: its header, its
// segment table, then its body.
std::size_t OggEnd::missing() const {
  const auto &bytes = current_.bytes;
  if (bytes.size() < kHeaderBytes) return kHeaderBytes - bytes.size();
  std::size_t size = kHeaderBytes + bytes[kSegmentsAt];
  if (bytes.size() < size) return size - bytes.size();
  for (std::size_t i = 0; i < bytes[kSegmentsAt]; ++i) size += bytes[kHeaderBytes + i];
  return size - bytes.size();
}

void OggEnd::written(std::int64_t offset, std::span<const std::uint8_t> bytes) {
  if (lost_) return;
  if (offset != current_.offset + static_cast<std::int64_t>(current_.bytes.size())) {
    lost_ = true;  // the muxer went back: not a stream of pages
    return;
  }
  while (!bytes.empty()) {
    const std::size_t take = std::min(missing(), bytes.size());
    current_.bytes.insert(current_.bytes.end(), bytes.begin(), bytes.begin() + take);
    bytes = bytes.subspan(take);
    if (current_.bytes.size() == kHeaderBytes &&
        std::memcmp(current_.bytes.data(), "OggS", 4) != 0) {
      lost_ = true;
      return;
    }
    if (missing() == 0) {
      const std::int64_t next = current_.offset + static_cast<std::int64_t>(current_.bytes.size());
      last_ = std::move(current_);
      current_ = Page{next, {}};
    }
  }
}

bool OggEnd::end(OutputFile &file, bool at_flush) {
  Page &page = at_flush ? flushed_ : last_;
  if (lost_ || page.bytes.empty() || (page.bytes[kFlagsAt] & kEndOfStream) != 0) return true;
  if (!file.seekable()) return file.append(end_page_after(page.bytes));
  page.bytes[kFlagsAt] |= kEndOfStream;
  seal(page.bytes);
  return file.overwrite(page.offset, std::span(page.bytes).first(kHeaderBytes));
}

}  // namespace zelaudio::cli
