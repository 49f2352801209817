/*
 * Puts file descriptors behind libavformat's I/O contexts, so that its reads, writes and seeks run
 * through the callbacks made here. For output, the write callback passes bytes at the end to
 * append and bytes further back to overwrite, then tells the watcher. Offsets count from where the
 * recording starts, which on a redirected standard output may lie past the start of the file. An
 * output that cannot seek is written in small pieces, each after a poll that also watches for the
 * stop signal.
 */
#include "file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "failure.h"
#include "stop_signal.h"

namespace zelaudio::cli {
namespace {

constexpr int kAvioBufferBytes = 32 * 1024;

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WriteBuffer = const std::uint8_t *;
#else
using WriteBuffer = std::uint8_t *;
#endif

// Whether writes and reads at any offset work on `fd`.
bool can_seek(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // On Linux, pwrite to a descriptor opened with O_APPEND appends whatever the offset, so going
  // back to a header would not work there.
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) == 0;
}

AvioHandle make_avio(void *opaque, bool write, int (*read)(void *, std::uint8_t *, int),
                     int (*write_packet)(void *, WriteBuffer, int),
                     std::int64_t (*seek)(void *, std::int64_t, int)) {
  auto *buffer = static_cast<unsigned char *>(av_malloc(kAvioBufferBytes));
  if (buffer == nullptr) throw Failure("out of memory");
  AVIOContext *context =
      avio_alloc_context(buffer, kAvioBufferBytes, write ? 1 : 0, opaque, read, write_packet, seek);
  if (context == nullptr) {
    // The context takes over the buffer only once it exists, so until then it has to be freed
    // here.
    av_free(buffer);
    throw Failure("out of memory");
  }
  return AvioHandle(context);
}

// How often a FIFO without a reader is tried again.
constexpr int kReaderWaitMs = 50;

// Opens `name` for writing. A FIFO that no one reads yet is waited on until
// a reader opens it or a stop signal comes; writes to it never block.
int open_for_writing(const std::string &name, StopSignal &stop) {
  for (;;) {
    // With O_NONBLOCK, opening a FIFO that has no reader fails with ENXIO at once instead of
    // blocking, which lets the loop look for a stop signal between tries.
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0 || errno != ENXIO) return fd;
    if (stop.requested())
      throw Failure("stopped before anyone opened " + name + " for reading; nothing was recorded");
    pollfd signal{stop.fd(), POLLIN, 0};
    // Serves as a sleep that the stop signal cuts short; the next round then tries the open once
    // more before giving up.
    poll(&signal, 1, kReaderWaitMs);
  }
}

}  // namespace

void AvioFreer::operator()(AVIOContext *context) const {
  if (context == nullptr) return;
  // avio_context_free does not free the buffer, and libavformat may have replaced the one it was
  // given, so the context's current one is freed first.
  av_freep(&context->buffer);
  avio_context_free(&context);
}

OutputFile::OutputFile(const std::string &name, StopSignal &stop) : stop_(stop) {
  if (is_standard_stream(name)) {
    label_ = "standard output";
    fd_ = STDOUT_FILENO;
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    seekable_ = at >= 0 && can_seek(fd_);
    // If something already wrote 100 bytes to the redirected file, base_ is 100, and offset 4 of
    // the recording is byte 104 of the file.
    base_ = seekable_ ? at : 0;
    return;
  }
  label_ = name;
  fd_ = open_for_writing(name, stop);
  if (fd_ < 0) throw Failure("cannot create " + name + ": " + std::strerror(errno));
  owned_ = true;
  seekable_ = can_seek(fd_);
}

OutputFile::~OutputFile() {
  if (owned_) close(fd_);
}

// A pipe that polls writable takes PIPE_BUF bytes without blocking; so
// writes to anything but a file go in such pieces, each after a wait that a
// stop signal ends.
bool OutputFile::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (!seekable_ && !wait_writable()) return false;
    // Either call may take fewer bytes than asked. The loop goes on with the rest, and size_
    // counts only what was taken, so it stays right when a later piece fails.
    const ssize_t n = seekable_
                          ? pwrite(fd_, bytes.data(), bytes.size(), base_ + size_)
                          : write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      write_error_ = errno;
      // EPIPE is seen here only if SIGPIPE does not end the process first.
      reader_gone_ = errno == EPIPE;
      return false;
    }
    size_ += n;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Until a stop signal the wait has no end; after one, an output that takes
// nothing for the stop grace is given up on.
bool OutputFile::wait_writable() {
  while (!given_up_) {
    const bool stopping = stop_.requested();
    // Before a stop, the stop descriptor is polled too and wakes the endless wait; the next round
    // then polls the output alone, for at most 500 ms. The grace starts afresh with each wait, so
    // a slow reader that keeps taking bytes is not given up on.
    pollfd fds[] = {{fd_, POLLOUT, 0}, {stop_.fd(), POLLIN, 0}};
    const int ready =
        poll(fds, stopping ? 1 : 2, stopping ? static_cast<int>(kStopGrace.count()) : -1);
    // An error or a hang-up shows in the write that follows.
    if (ready > 0 && fds[0].revents != 0) return true;
    given_up_ = ready == 0 && stopping;
  }
  return false;
}

bool OutputFile::overwrite(std::int64_t offset, std::span<const std::uint8_t> bytes) {
  // The range must lie within what is written: with size_ at 100, four bytes at 96 fit, but five
  // are refused.
  if (!seekable_ || offset + static_cast<std::int64_t>(bytes.size()) > size_) return false;
  return pwrite(fd_, bytes.data(), bytes.size(), base_ + offset) ==
         static_cast<ssize_t>(bytes.size());
}

bool OutputFile::truncate(std::int64_t size) {
  if (!seekable_ || size > size_) return false;
  // base_ is added so that whatever stood in the file before the recording survives the cut.
  if (ftruncate(fd_, base_ + size) != 0) return false;
  size_ = size;
  return true;
}

AvioHandle OutputFile::avio(Watcher watcher) {
  watcher_ = std::move(watcher);
  // libavformat writes in order, except for headers it goes back to.
  auto write = [](void *opaque, WriteBuffer data, int size) -> int {
    auto *file = static_cast<OutputFile *>(opaque);
    const std::span<const std::uint8_t> bytes(data, static_cast<std::size_t>(size));
    const bool ok = file->position_ == file->size_ ? file->append(bytes)
                                                   : file->overwrite(file->position_, bytes);
    // write_error_ is still 0 when the output was given up on or an overwrite was out of range;
    // EIO stands in then, since the callback must return a negative code.
    if (!ok) return AVERROR(file->write_error_ != 0 ? file->write_error_ : EIO);
    // Called before position_ moves on, so the watcher gets the offset where these bytes start.
    if (file->watcher_) file->watcher_(file->position_, bytes);
    file->position_ += size;
    return size;
  };
  auto seek = [](void *opaque, std::int64_t offset, int whence) -> std::int64_t {
    auto *file = static_cast<OutputFile *>(opaque);
    // AVSEEK_SIZE asks for the size and must not move the position.
    if (whence == AVSEEK_SIZE) return file->size_;
    if (!file->seekable_) return AVERROR(ESPIPE);
    const std::int64_t to = whence == SEEK_SET   ? offset
                            : whence == SEEK_CUR ? file->position_ + offset
                                                 : file->size_ + offset;
    // Seeking past the end is refused, so the file never gets a hole; seeking to size_ exactly
    // makes the next write an append.
    if (to < 0 || to > file->size_) return AVERROR(EINVAL);
    file->position_ = to;
    return to;
  };
  AvioHandle context = make_avio(this, true, nullptr, write, seekable_ ? +seek : nullptr);
  context->seekable = seekable_ ? AVIO_SEEKABLE_NORMAL : 0;
  return context;
}

InputFile::InputFile(const std::string &name) {
  if (is_standard_stream(name)) {
    label_ = "standard input";
    fd_ = STDIN_FILENO;
  } else {
    label_ = name;
    fd_ = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw Failure("cannot open " + name + ": " + std::strerror(errno));
    owned_ = true;
  }
  seekable_ = can_seek(fd_);
}

InputFile::~InputFile() {
  if (owned_) close(fd_);
}

AvioHandle InputFile::avio() {
  auto read = [](void *opaque, std::uint8_t *data, int size) -> int {
    const int fd = static_cast<InputFile *>(opaque)->fd_;
    for (;;) {
      const ssize_t n = ::read(fd, data, static_cast<std::size_t>(size));
      if (n > 0) return static_cast<int>(n);
      // libavformat expects AVERROR_EOF at the end of the input, not a count of 0.
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  };
  auto seek = [](void *opaque, std::int64_t offset, int whence) -> std::int64_t {
    const int fd = static_cast<InputFile *>(opaque)->fd_;
    if (whence == AVSEEK_SIZE) {
      struct stat st {};
      return fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
    }
    // AVSEEK_FORCE is a flag libavformat may add to whence; lseek does not know it, so it is
    // masked out.
    const off_t to = lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return to >= 0 ? to : AVERROR(errno);
  };
  AvioHandle context = make_avio(this, false, read, nullptr, seekable_ ? +seek : nullptr);
  context->seekable = seekable_ ? AVIO_SEEKABLE_NORMAL : 0;
  return context;
}

int refuse_to_open(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) {
  return AVERROR(EPERM);
}

}  // namespace zelaudio::cli
