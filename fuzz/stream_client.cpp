// Plays the media daemon's side of one capture stream with arbitrary bytes.
//
// The input is a 15-byte control block followed by the daemon's script:
//   byte 0      which open call (0 raw, 1 G.711, 2 G.726, 3 AAC, 4 Opus; mod 5)
//   byte 1      bit 0: the daemon closes outright when its script ends (else it
//               only shuts its sending side and reads until the client closes);
//               bit 1: ask for stereo
//   byte 2      how many pulls the application makes (mod 17)
//   bytes 3-14  bit rate, sample rate and source, little-endian 32-bit
//   then        16 bytes of acknowledgement; then, for each PULL, a 24-byte
//               header and as many payload bytes as it announces, as far as
//               the script reaches. The script's end is the daemon's close.
//
// A server thread answers the library through the fixed socket path inside
// a private mount namespace; the application side runs the public open,
// pull and close calls and checks every frame against the script.
//
// A header may announce up to 4 GiB, which the library allocates before it
// reads. The pages of such a block are only committed as bytes arrive, but
// AddressSanitizer marks the whole block freed (512 MiB of shadow for 4 GiB)
// when it is released, which would slow fuzzing to a crawl. So the daemon
// folds announced sizes above 1 MiB into 0..1 MiB before it sends the
// header: every case that matters (zero, fewer bytes than announced, sizes
// far beyond what the daemon sends) still reaches the library, nothing is
// reported as an out-of-memory crash, and -rss_limit_mb keeps its default.
#include <zelaudio.h>

#include <device.h>
#include <private_namespace.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <thread>

namespace {

using zelaudio::tools::kDaemonSocketDir;
using zelaudio::tools::kDaemonSocketPath;
constexpr std::size_t kControlSize = 15;
constexpr std::size_t kAckSize = 16;
constexpr std::size_t kHeaderSize = 24;
constexpr int kMaxPulls = 16;
constexpr guint32 kMaxAnnounced = 1 << 20;

int listener = -1;

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "fuzz_stream_client: %s\n", what);
  abort();
}

void check(bool ok, const char *what) {
  if (!ok) fail(what);
}

guint32 read_le32(const std::uint8_t *p) {
  return guint32{p[0]} | guint32{p[1]} << 8 | guint32{p[2]} << 16 | guint32{p[3]} << 24;
}

guint64 read_le64(const std::uint8_t *p) {
  return guint64{read_le32(p)} | guint64{read_le32(p + 4)} << 32;
}

struct Request {
  int opener = 0;
  bool hard_close = false;
  bool stereo = false;
  int pulls = 0;
  gint bitrate = 0;
  gint samplerate = 0;
  gint source = 0;
};

Request parse_request(std::span<const std::uint8_t> control) {
  std::uint8_t c[kControlSize]{};
  std::copy(control.begin(), control.end(), c);
  return Request{
      .opener = c[0] % 5,
      .hard_close = (c[1] & 1) != 0,
      .stereo = (c[1] & 2) != 0,
      .pulls = c[2] % (kMaxPulls + 1),
      .bitrate = static_cast<gint>(read_le32(c + 3)),
      .samplerate = static_cast<gint>(read_le32(c + 7)),
      .source = static_cast<gint>(read_le32(c + 11)),
  };
}

void write_le32(std::uint8_t *p, guint32 value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One frame answer of the script: header and the payload bytes present.
struct Answer {
  std::array<std::uint8_t, kHeaderSize> header_bytes{};
  std::size_t header_size = 0;            // fewer than 24 bytes: cut short
  std::span<const std::uint8_t> payload;  // fewer than announced: cut short
  guint32 announced = 0;
  std::span<const std::uint8_t> header() const { return {header_bytes.data(), header_size}; }
  bool complete() const { return header_size == kHeaderSize && payload.size() == announced; }
};

// Reads the script the way the daemon plays it.
class Script {
 public:
  explicit Script(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  std::span<const std::uint8_t> take(std::size_t n) {
    const auto part = rest_.first(std::min(n, rest_.size()));
    rest_ = rest_.subspan(part.size());
    return part;
  }
  Answer next_answer() {
    Answer a;
    const auto header = take(kHeaderSize);
    std::copy(header.begin(), header.end(), a.header_bytes.begin());
    a.header_size = header.size();
    if (a.header_size == kHeaderSize) {
      const guint32 sent = read_le32(header.data());
      a.announced = sent <= kMaxAnnounced ? sent : sent % (kMaxAnnounced + 1);
      write_le32(a.header_bytes.data(), a.announced);
      a.payload = take(a.announced);
    }
    return a;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::span<const std::uint8_t> rest_;
};

bool send_bytes(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the client has gone
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// The client's next command line, or an empty string once it has closed.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 4096) {
    const ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// Waits for the client to close, so that nothing it sent is left unread.
void drain(int fd) {
  char sink[256];
  while (recv(fd, sink, sizeof(sink), 0) > 0) {
  }
}

void serve(std::span<const std::uint8_t> script_bytes, bool hard_close) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  check(fd >= 0, "accept failed");
  Script script(script_bytes);
  bool alive = read_line(fd).starts_with("OPEN ") && send_bytes(fd, script.take(kAckSize));
  while (alive && !script.done()) {
    if (read_line(fd) != "PULL\n") {
      alive = false;
      break;
    }
    const Answer a = script.next_answer();
    alive = send_bytes(fd, a.header()) && send_bytes(fd, a.payload);
  }
  if (alive && !hard_close) {
    shutdown(fd, SHUT_WR);
    drain(fd);
  }
  close(fd);
}

ZELAudioStream *open_requested(const Request &r, GError **error) {
  const auto channels = r.stereo ? ZEL_AUDIO_CHANNEL_STEREO : ZEL_AUDIO_CHANNEL_MONO;
  switch (r.opener) {
    case 0: return zel_audio_open_pcm_16_stream(r.source, r.samplerate, channels, error);
    case 1: return zel_audio_open_g711_stream(r.source, error);
    case 2: return zel_audio_open_g726_stream(r.bitrate, r.source, error);
    case 3: return zel_audio_open_aac_stream(r.bitrate, r.samplerate, r.source, channels, error);
    default: return zel_audio_open_opus_stream(r.bitrate, r.samplerate, r.source, channels, error);
  }
}

bool is_error(const GError *error, std::initializer_list<int> codes) {
  return error != nullptr && error->domain == ZEL_AUDIO_ERROR &&
         std::find(codes.begin(), codes.end(), error->code) != codes.end();
}

// A pull either hands out exactly the frame the daemon sent, or fails with
// a documented error: a payload cut short after a whole header says so,
// with what arrived of it.
void check_pull(ZELAudioFrame *frame, const GError *error, const Answer &expected, bool raw) {
  if (frame == nullptr) {
    const bool cut = expected.header_size == kHeaderSize && expected.announced > 0 &&
                     expected.payload.size() < expected.announced;
    if (cut) {
      const std::string text = "Audio frame cut short: " + std::to_string(expected.payload.size()) +
                               " of " + std::to_string(expected.announced) + " bytes arrived";
      check(is_error(error, {ZEL_AUDIO_ERROR_FRAME_CUT_SHORT, ZEL_AUDIO_ERROR_CONNECTION}),
            "a payload cut short was not reported as one");
      check(error->code != ZEL_AUDIO_ERROR_FRAME_CUT_SHORT || text == error->message,
            "a payload cut short was reported with the wrong counts");
    } else {
      check(is_error(error, {ZEL_AUDIO_ERROR_GENERIC, ZEL_AUDIO_ERROR_CONNECTION}),
            "a failed pull set no documented error");
    }
    check(!expected.complete() || expected.announced == 0, "a complete frame was lost");
    return;
  }
  check(error == nullptr, "a pull that returned a frame set an error");
  check(expected.complete() && expected.announced > 0, "a frame appeared that was not sent");
  check(frame->size == expected.announced, "frame size differs from the header");
  check(frame->timestamp == read_le64(expected.header_bytes.data() + 8), "timestamp changed");
  check(memcmp(frame->data, expected.payload.data(), frame->size) == 0, "payload changed");
  if (raw) check(reinterpret_cast<std::uintptr_t>(frame->data) % 16 == 0, "raw PCM not aligned");
}

void run_client(const Request &r, std::span<const std::uint8_t> script_bytes) {
  GError *error = nullptr;
  ZELAudioStream *stream = open_requested(r, &error);
  Script script(script_bytes);
  const auto ack = script.take(kAckSize);
  const bool accepted = ack.size() == kAckSize && ack[0] == 'O' && ack[1] == 'K';
  check((stream != nullptr) == accepted, "open disagrees with the acknowledgement");
  check(stream != nullptr
            ? error == nullptr
            : is_error(error, {ZEL_AUDIO_ERROR_GENERIC, ZEL_AUDIO_ERROR_SOURCE_NOT_FOUND,
                               ZEL_AUDIO_ERROR_CHANNELS_NOT_SUPPORTED,
                               ZEL_AUDIO_ERROR_BITRATE_NOT_SUPPORTED,
                               ZEL_AUDIO_ERROR_SAMPLERATE_NOT_SUPPORTED,
                               ZEL_AUDIO_ERROR_BITRATE_SAMPLERATE_COMBINATION}),
        "open result and error disagree");
  g_clear_error(&error);
  if (stream == nullptr) return;

  for (int i = 0; i < r.pulls; ++i) {
    const Answer expected = script.next_answer();
    ZELAudioFrame *frame = zel_audio_stream_get_frame(stream, &error);
    check_pull(frame, error, expected, r.opener == 0);
    zel_audio_frame_free(frame);
    g_clear_error(&error);
  }
  const gboolean closed = zel_audio_stream_close(stream, &error);
  check(closed || is_error(error, {ZEL_AUDIO_ERROR_CONNECTION}), "close failed without code 1");
  g_clear_error(&error);
}

void listen_on_fixed_path() {
  if (const std::string why = zelaudio::tools::enter_private_namespace(); !why.empty())
    fail(why.c_str());
  check(mkdir(kDaemonSocketDir, 0755) == 0 || errno == EEXIST,
        "cannot create the socket directory");
  listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, kDaemonSocketPath, sizeof(kDaemonSocketPath));
  check(listener >= 0 &&
            bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0 &&
            listen(listener, 4) == 0,
        "cannot listen on the daemon's socket path");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  listen_on_fixed_path();  // while the process still has a single thread
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto control = input.first(std::min(size, kControlSize));
  const auto script = input.subspan(control.size());
  const Request request = parse_request(control);
  std::thread daemon(serve, script, request.hard_close);
  run_client(request, script);
  daemon.join();
  return 0;
}
