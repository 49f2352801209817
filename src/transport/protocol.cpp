// The client side of the media daemon's line protocol.
#include "transport/protocol.h"

#include <zelaudio.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <array>
#include <cstdlib>
#include <cstring>

#include <utility>

#include "transport/socket_io.h"
#include "transport/wire.h"

namespace zelaudio {
namespace {

// Closes a descriptor on scope exit unless released.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  // A copy would close the same descriptor a second time.
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  // Leaving -1 behind makes the destructor skip the close.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The library's own sends never raise SIGPIPE in the application.
constexpr int kSendFlags = MSG_NOSIGNAL;

gboolean send_text(int fd, const char *text, gsize len) {
  return send_all(fd, reinterpret_cast<const guint8 *>(text), len, kSendFlags) >= 0;
}

// A service is one word and the parameters one line: neither may end the
// OPEN line early or add a second command.
bool fits_one_line(const gchar *service, const gchar *parameters) {
  // A space is barred only from the service, because the first space after it starts the
  // parameters.
  return strpbrk(service, " \r\n") == nullptr && strpbrk(parameters, "\r\n") == nullptr;
}

bool connect_daemon(int fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  static_assert(sizeof(wire::kSocketPath) <= sizeof(address.sun_path));
  // sizeof counts the terminating zero, so the copied path stays a C string, and the assertion
  // above keeps it within sun_path.
  memcpy(address.sun_path, wire::kSocketPath, sizeof(wire::kSocketPath));
  return connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
}

bool acknowledged(int fd) {
  std::array<guint8, wire::kAckSize> ack{};
  // All 16 bytes are read although two decide, because any left over would be taken for the start
  // of the first frame header.
  const gssize got = recv_all(fd, ack.data(), ack.size(), 0);
  return got == static_cast<gssize>(ack.size()) && ack[0] == 'O' && ack[1] == 'K';
}

}  // namespace

gboolean open_connection(Connection &connection, const gchar *service, const gchar *parameters) {
  // The descriptor stays -1 until the daemon has acknowledged, so each early return leaves the
  // caller without a socket, while the local Socket closes one that was opened.
  connection.fd = -1;
  if (service == nullptr || parameters == nullptr || !fits_one_line(service, parameters))
    return FALSE;
  char line[wire::kLineBufferSize];
  const int length = g_snprintf(line, sizeof(line), "OPEN %s %s\n", service, parameters);
  // g_snprintf returns the length the whole line needs, so 1024 or more means it was truncated and
  // has lost its newline; 1023 still fits.
  if (length < 0 || static_cast<gsize>(length) >= sizeof(line)) return FALSE;

  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0 || !connect_daemon(socket.get()) ||
      !send_text(socket.get(), line, static_cast<gsize>(length)) || !acknowledged(socket.get()))
    return FALSE;
  connection.fd = socket.release();
  return TRUE;
}

gboolean send_pull(const Connection &connection) {
  // The - 1 drops the terminating zero, which is not part of the command, so 5 bytes go out.
  return send_text(connection.fd, wire::kPull, sizeof(wire::kPull) - 1);
}

gboolean send_close(Connection &connection) {
  if (connection.fd < 0) return FALSE;
  // The caller's descriptor is cleared before the send, and the local Socket closes it on return,
  // after the send has given its result.
  Socket socket(std::exchange(connection.fd, -1));
  return send_text(socket.get(), wire::kClose, sizeof(wire::kClose) - 1);
}

Receipt receive_frame(const Connection &connection) {
  std::array<guint8, wire::kFrameHeaderSize> bytes{};
  if (recv_all(connection.fd, bytes.data(), bytes.size(), 0) != static_cast<gssize>(bytes.size()))
    return {nullptr, NoFrame::kNoHeader, 0, 0};
  const wire::FrameHeader header = wire::decode_frame_header(bytes);
  const gsize size = header.payload_size;
  // With no payload to follow, the next bytes on the socket are a new header, so another PULL can
  // be sent.
  if (size == 0) return {nullptr, NoFrame::kEmpty, 0, 0};

  void *payload = connection.allocate(size);
  if (payload == nullptr) return {nullptr, NoFrame::kNoBuffer, size, 0};
  // recv_all would replace the count with an errno on failure; this variant keeps it, so the
  // receipt can say, for example, that 300 of 1000 bytes arrived. MSG_WAITALL asks the kernel to
  // wait for the full size in one call.
  const gsize arrived =
      recv_until_end(connection.fd, static_cast<guint8 *>(payload), size, MSG_WAITALL);
  if (arrived != size) {
    free(payload);  // a payload cut short is no frame, never one with an undefined tail
    return {nullptr, NoFrame::kCutShort, size, arrived};
  }
  // The frame itself is GLib memory but its payload comes from the connection's allocator, so the
  // matching free is stored beside it.
  auto *frame = g_new(ZELAudioFrame, 1);
  *frame = ZELAudioFrame{size, header.timestamp, payload, free};
  return {frame, NoFrame::kNone, size, size};
}

}  // namespace zelaudio
