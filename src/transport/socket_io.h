// Full-length transfers over a stream socket.
#pragma once

#include <glib.h>
#include <sys/types.h>

namespace zelaudio {

// Moves all len bytes: returns len, fewer only when the peer stopped (a call
// returned 0), or -errno of the first failure that was not EINTR.
gssize send_all(int fd, const guint8 *buf, gsize len, int flags);
gssize recv_all(int fd, guint8 *buf, gsize len, int flags);

// Receives as recv_all does, but gives the bytes that arrived before the
// peer stopped or a receive failed: a count the failure does not hide.
gsize recv_until_end(int fd, guint8 *buf, gsize len, int flags);

}  // namespace zelaudio
