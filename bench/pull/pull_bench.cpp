// Frames per second of zel_audio_stream_get_frame, in the shared library as
// applications load it, on a stream opened through the public open call
// against a peer on the daemon's fixed socket path that answers at once
// (inside a private mount namespace of the benchmark's own). Next to it, a
// minimal hand-written client making the same three system calls (send PULL,
// receive the header, receive the payload into a malloc block) on its own
// connection to the same peer, in the same run. The two are measured in
// alternating batches so that load on the machine hits both alike; the
// counter "ratio" is hand-written time / library time.
//
// pull_bench --memory runs the memory check alone; pull_bench
// --trace-pulls=N makes N library pulls and nothing else, for counting the
// main thread's system calls with strace -c.
#include <benchmark/benchmark.h>
#include <zelaudio.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "private_namespace.h"
#include "unique_fd.h"

namespace {

using zelaudio::tools::kDaemonSocketDir;
using zelaudio::tools::kDaemonSocketPath;
using zelaudio::tools::UniqueFd;

constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kAckSize = 16;

struct Case {
  const char *name;
  ZELAudioCodec codec;
  const char *wire_name;  // as the OPEN line names the codec
  guint32 size;           // payload bytes of every frame the peer sends
};
constexpr Case kCases[] = {{"g711_160", ZEL_AUDIO_CODEC_G711, "g711", 160},
                           {"raw_6144", ZEL_AUDIO_CODEC_RAW, "raw", 6144}};

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "pull_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

std::vector<guint8> frame_reply(guint32 size) {
  std::vector<guint8> reply(kHeaderSize + size, 0x5a);
  for (std::size_t i = 0; i < 4; ++i) reply[i] = static_cast<guint8>(size >> (8 * i));
  return reply;
}

// The payload size for the codec an OPEN line asks for.
guint32 payload_size_for(const std::string &line) {
  for (const Case &c : kCases)
    if (line.find(std::string("audiocodec=") + c.wire_name + "&") != std::string::npos)
      return c.size;
  return 0;
}

// A daemon's end on the fixed socket path: acknowledges every OPEN at once
// and answers every PULL with the same frame in one send, until the client
// sends CLOSE or goes away; a thread per connection.
class Peer {
 public:
  Peer() {
    if (mkdir(kDaemonSocketDir, 0755) != 0 && errno != EEXIST) die(kDaemonSocketDir);
    listener_ = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kDaemonSocketPath, sizeof(kDaemonSocketPath));
    if (!listener_ ||
        bind(listener_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(listener_.get(), 8) != 0)
      die(kDaemonSocketPath);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  // Every client has closed its connection by now.
  ~Peer() {
    shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (std::thread &connection : connections_) connection.join();
    unlink(kDaemonSocketPath);
  }

 private:
  void accept_all() {
    for (;;) {
      UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      const std::lock_guard lock(mutex_);
      connections_.emplace_back([fd = std::move(connection)] { serve(fd.get()); });
    }
  }

  static void serve(int fd) {
    std::string line;
    char c = 0;
    while (line.size() < 1024 && recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    std::vector<guint8> ack(kAckSize, ' ');
    ack[0] = 'O';
    ack[1] = 'K';
    const guint32 size = payload_size_for(line);
    const std::vector<guint8> reply = frame_reply(size);
    if (size == 0 || send(fd, ack.data(), ack.size(), MSG_NOSIGNAL) != kAckSize) return;
    char command[5];
    while (recv(fd, command, sizeof(command), MSG_WAITALL) == sizeof(command) &&
           std::memcmp(command, "PULL\n", sizeof(command)) == 0)
      if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
        break;
  }

  UniqueFd listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

// A stream opened through the library's public open call.
class LibraryClient {
 public:
  explicit LibraryClient(ZELAudioCodec codec) {
    GError *error = nullptr;
    stream_ = codec == ZEL_AUDIO_CODEC_RAW
                  ? zel_audio_open_pcm_16_stream(1, 48000, ZEL_AUDIO_CHANNEL_MONO, &error)
                  : zel_audio_open_g711_stream(1, &error);
    if (stream_ == nullptr) {
      std::fprintf(stderr, "pull_bench: open: %s\n", error->message);
      std::exit(1);
    }
  }
  LibraryClient(const LibraryClient &) = delete;
  LibraryClient &operator=(const LibraryClient &) = delete;
  ~LibraryClient() { zel_audio_stream_close(stream_, nullptr); }
  bool pull() {
    ZELAudioFrame *frame = zel_audio_stream_get_frame(stream_, nullptr);
    if (frame == nullptr) return false;
    benchmark::DoNotOptimize(frame->data);
    zel_audio_frame_free(frame);
    return true;
  }

 private:
  ZELAudioStream *stream_ = nullptr;
};

// What any client of this protocol must do at the least, on its own
// connection (opened and acknowledged outside the measured pulls).
class HandWrittenClient {
 public:
  explicit HandWrittenClient(const char *wire_name) {
    fd_ = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kDaemonSocketPath, sizeof(kDaemonSocketPath));
    const std::string open = std::string("OPEN audio audiocodec=") + wire_name + "&\n";
    guint8 ack[kAckSize];
    if (!fd_ ||
        connect(fd_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
        send(fd_.get(), open.data(), open.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(open.size()) ||
        recv(fd_.get(), ack, sizeof(ack), MSG_WAITALL) != sizeof(ack))
      die("hand-written client");
  }
  HandWrittenClient(const HandWrittenClient &) = delete;
  HandWrittenClient &operator=(const HandWrittenClient &) = delete;
  bool pull() {
    guint8 header[kHeaderSize];
    if (send(fd_.get(), "PULL\n", 5, MSG_NOSIGNAL) != 5) return false;
    if (recv(fd_.get(), header, sizeof(header), MSG_WAITALL) != sizeof(header)) return false;
    const guint32 size =
        header[0] | header[1] << 8 | header[2] << 16 | static_cast<guint32>(header[3]) << 24;
    void *payload = malloc(size);
    const bool whole = recv(fd_.get(), payload, size, MSG_WAITALL) == static_cast<ssize_t>(size);
    benchmark::DoNotOptimize(payload);
    free(payload);
    return whole;
  }

 private:
  UniqueFd fd_;
};

template <typename Client>
double seconds_for(Client &client, int pulls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < pulls; ++i)
    if (!client.pull()) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void paired_pulls(benchmark::State &state, const Case &c) {
  constexpr int kBatch = 256;
  LibraryClient library(c.codec);
  HandWrittenClient baseline(c.wire_name);
  double library_seconds = 0, baseline_seconds = 0;
  bool library_first = true;
  for (auto _ : state) {
    const double first =
        library_first ? seconds_for(library, kBatch) : seconds_for(baseline, kBatch);
    const double second =
        library_first ? seconds_for(baseline, kBatch) : seconds_for(library, kBatch);
    const double lib = library_first ? first : second;
    library_seconds += lib;
    baseline_seconds += library_first ? second : first;
    state.SetIterationTime(lib);
    library_first = !library_first;
  }
  const double pulls = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(static_cast<int64_t>(pulls));
  state.counters["library_fps"] = pulls / library_seconds;
  state.counters["handwritten_fps"] = pulls / baseline_seconds;
  state.counters["ratio"] = baseline_seconds / library_seconds;
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A million pulls must not grow the process: resident size after the first
// thousand against the end.
void memory_over_a_million_pulls(benchmark::State &state, const Case &c) {
  constexpr int kWarmUp = 1000, kTotal = 1000000;
  LibraryClient library(c.codec);
  for (auto _ : state) {
    seconds_for(library, kWarmUp);
    const long after_warm_up = resident_kib();
    seconds_for(library, kTotal - kWarmUp);
    const long at_end = resident_kib();
    state.counters["rss_kib_after_1000"] = static_cast<double>(after_warm_up);
    state.counters["rss_kib_after_1000000"] = static_cast<double>(at_end);
    state.counters["rss_growth_kib"] = static_cast<double>(at_end - after_warm_up);
  }
  state.SetItemsProcessed(kTotal);
}

int trace_pulls(int pulls) {
  const Peer peer;
  {
    LibraryClient library(ZEL_AUDIO_CODEC_G711);
    seconds_for(library, pulls);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // While the process has one thread: the fixed path, without touching the
  // host's.
  if (const std::string why = zelaudio::tools::enter_private_namespace(); !why.empty()) {
    std::fprintf(stderr, "pull_bench: %s\n", why.c_str());
    return 1;
  }
  const std::string trace_flag = "--trace-pulls=";
  bool memory = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], trace_flag.c_str(), trace_flag.size()) == 0)
      return trace_pulls(std::atoi(argv[i] + trace_flag.size()));
    if (std::strcmp(argv[i], "--memory") == 0) memory = true;
  }
  for (const Case &c : kCases) {
    if (memory) {
      benchmark::RegisterBenchmark((std::string("memory/") + c.name).c_str(),
                                   memory_over_a_million_pulls, c)
          ->Iterations(1)
          ->Unit(benchmark::kSecond);
    } else {
      benchmark::RegisterBenchmark((std::string("pull/") + c.name).c_str(), paired_pulls, c)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(2.0);
    }
  }
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], "--memory") != 0) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  const Peer peer;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
