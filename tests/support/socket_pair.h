// Connected Unix stream sockets and frame headers as the daemon writes them,
// for tests that play the daemon's side of a connection themselves.
#pragma once

#include <glib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace zelaudio::test {

using UniqueFd = tools::UniqueFd;

struct SocketPair {
  UniqueFd local;  // the library's end
  UniqueFd peer;   // the daemon's end
};

inline SocketPair make_socket_pair() {
  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return SocketPair{UniqueFd(), UniqueFd()};
  return SocketPair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Bytes waiting unread in a socket's receive queue.
inline int queued_bytes(int fd) {
  int count = -1;
  return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// Writes everything or gives false; the test's own side of the exchange.
inline bool write_all(int fd, const void *data, std::size_t len) {
  const auto *bytes = static_cast<const guint8 *>(data);
  while (len > 0) {
    const ssize_t n = send(fd, bytes, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// A 24-byte little-endian frame header. The two fields the library does not
// read are filled with 0xa5 so that reading them by mistake shows.
inline std::array<guint8, 24> frame_header(guint32 size, guint64 timestamp) {
  std::array<guint8, 24> header{};
  header.fill(0xa5);
  for (std::size_t i = 0; i < 4; ++i) header[i] = static_cast<guint8>(size >> (8 * i));
  for (std::size_t i = 0; i < 8; ++i) header[8 + i] = static_cast<guint8>(timestamp >> (8 * i));
  return header;
}

// Payload bytes that differ from frame to frame and from byte to byte.
inline std::vector<guint8> pattern(std::size_t size, unsigned seed) {
  std::vector<guint8> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<guint8>(i * 7 + seed * 31 + 1);
  return bytes;
}

}  // namespace zelaudio::test
