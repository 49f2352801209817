// A scripted stand-in for the media daemon, listening on the fixed socket
// path (inside the test's private mount namespace). It serves one
// connection: records every byte the client sends, answers OPEN and each
// PULL from its script, and notices whether the client closed its end.
#pragma once

#include <glib.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "socket_pair.h"

namespace zelaudio::test {

// The answer to the OPEN line.
enum class Ack {
  kOk,     // "OK" and 14 more bytes
  kNo,     // "NO" and 14 more bytes
  kShort,  // only 10 bytes, beginning "OK", then the connection is closed
  kReset,  // "OK" alone, then a close with the OPEN line unread: a reset
};

// The answer to one PULL (or, for kCloseAtOnce, to nothing).
struct Reply {
  enum class Kind {
    kFrame,           // header and the whole payload
    kCutShort,        // header and `sent` payload bytes, then close
    kHeaderCutShort,  // `sent` bytes of the header, then close
    kCloseAfterPull,  // reads the PULL, then closes without answering
    kCloseAtOnce,     // closes without waiting for another PULL
  };
  Kind kind;
  guint32 size = 0;
  guint64 timestamp = 0;
  guint32 sent = 0;
};

inline Reply frame(guint32 size, guint64 timestamp) {
  return {Reply::Kind::kFrame, size, timestamp};
}
inline Reply cut_short(guint32 size, guint32 sent) {
  return {Reply::Kind::kCutShort, size, 0, sent};
}
inline Reply header_cut_short(guint32 size, guint32 sent) {
  return {Reply::Kind::kHeaderCutShort, size, 0, sent};
}
inline Reply close_after_pull() {
  return {Reply::Kind::kCloseAfterPull};
}
inline Reply close_at_once() {
  return {Reply::Kind::kCloseAtOnce};
}

struct Script {
  Ack ack = Ack::kOk;
  std::array<guint8, 14> ack_tail{'\0', '\n', 'N', 'O', 0xff, 'O', 'K', ' ', 7, 0, 0, 1, '\r', 'x'};
  std::vector<Reply> replies;
};

// A daemon that answers OPEN with ack and serves no frames.
inline Script answering(Ack ack) {
  Script script;
  script.ack = ack;
  return script;
}

// A daemon that accepts the stream and answers each PULL from replies.
inline Script serving(std::vector<Reply> replies) {
  Script script;
  script.replies = std::move(replies);
  return script;
}

class FakeDaemon {
 public:
  // Listening when the constructor returns; listening() tells whether it is.
  explicit FakeDaemon(Script script);
  FakeDaemon(const FakeDaemon &) = delete;
  FakeDaemon &operator=(const FakeDaemon &) = delete;
  ~FakeDaemon();

  bool listening() const { return listener_.get() >= 0; }

  // Waits until the daemon is done (the client closed its end, the script
  // closed the connection, or nothing happened for a few seconds) and
  // returns every byte the client sent, in order.
  std::string transcript();
  // After transcript(): whether a connection was accepted, and whether the
  // client closed its end of it.
  bool accepted() const { return accepted_; }
  bool client_closed() const { return client_closed_; }

  // Stops serving at once and tells whether any client connected, accepted
  // or still waiting in the backlog.
  bool stop_and_check_connected();

  // The payload of the index-th reply, as the daemon sends it.
  static std::vector<guint8> payload(std::size_t index, std::size_t size);

 private:
  void serve();
  void converse(int connection);
  bool wait_readable(int fd);
  bool receive(int connection, std::size_t count);
  bool receive_line(int connection);
  void receive_until_closed(int connection);

  Script script_;
  UniqueFd listener_;
  UniqueFd stop_read_, stop_write_;
  std::string received_;
  bool accepted_ = false;
  bool client_closed_ = false;
  std::thread thread_;
};

}  // namespace zelaudio::test
