/*
 * Repeats send or recv until the requested count has moved, a call moves nothing, or an error
 * other than an interruption occurs. One loop serves both directions: the caller supplies a
 * callable for a single transfer, and the loop hands it the bytes done so far as the offset. The
 * results differ in what a failure leaves visible, either a negative errno or the partial count.
 */
#include "transport/socket_io.h"

#include <zelaudio.h>

#include <sys/socket.h>
#include <cerrno>

namespace zelaudio {
namespace {

// What a transfer moved, and the errno that stopped it (0 when none did).
struct Moved {
  gsize total;
  int failure;
};

template <typename Transfer>
Moved transfer_until_end(gsize len, Transfer transfer) {
  gsize total = 0;
  for (;;) {
    const ssize_t moved = transfer(total);
    if (moved >= 0) {
      total += static_cast<gsize>(moved);
      // A call that moves 0 bytes must end the loop, or a closed peer would keep it spinning.
      if (total >= len || moved == 0) return {total, 0};
    } else if (errno != EINTR) {
      return {total, errno};
    }
  }
}

template <typename Transfer>
gssize transfer_all(gsize len, Transfer transfer) {
  const Moved moved = transfer_until_end(len, transfer);
  return moved.failure != 0 ? -moved.failure : static_cast<gssize>(moved.total);
}

auto receiver(int fd, guint8 *buf, gsize len, int flags) {
  // Captured by value because the lambda outlives this function's parameters.
  return [=](gsize done) { return recv(fd, buf + done, len - done, flags); };
}

}  // namespace

gssize send_all(int fd, const guint8 *buf, gsize len, int flags) {
  return transfer_all(len, [=](gsize done) { return send(fd, buf + done, len - done, flags); });
}

gssize recv_all(int fd, guint8 *buf, gsize len, int flags) {
  return transfer_all(len, receiver(fd, buf, len, flags));
}

gsize recv_until_end(int fd, guint8 *buf, gsize len, int flags) {
  return transfer_until_end(len, receiver(fd, buf, len, flags)).total;
}

}  // namespace zelaudio

extern "C" {

// A count above G_MAXINT could not be reported through the gint result.
gint safe_send(gint fd, guint8 *buf, gsize len, gint flags) noexcept {
  if (len > G_MAXINT) return -EOVERFLOW;
  return static_cast<gint>(zelaudio::send_all(fd, buf, len, flags));
}

gint safe_recv(gint fd, guint8 *buf, gsize len, gint flags) noexcept {
  if (len > G_MAXINT) return -EOVERFLOW;
  return static_cast<gint>(zelaudio::recv_all(fd, buf, len, flags));
}

}  // extern "C"
