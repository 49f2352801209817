// Frames per second of zel_audio_stream_get_frame against a peer that
// answers at once, next to a minimal hand-written client making the same
// three system calls (send PULL, receive the header, receive the payload
// into a malloc block) against the same kind of peer, in the same run. The
// two are measured in alternating batches so that load on the machine hits
// both alike; the counter "ratio" is library / hand-written.
//
// pull_bench --memory runs the memory check alone; pull_bench
// --trace-pulls=N makes N library pulls and nothing else, for counting the
// main thread's system calls with strace -c.
#include <benchmark/benchmark.h>
#include <zelaudio.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "stream/record.h"
#include "stream/resolve.h"

namespace {

constexpr std::size_t kHeaderSize = 24;

std::vector<guint8> frame_reply(guint32 size) {
  std::vector<guint8> reply(kHeaderSize + size, 0x5a);
  for (std::size_t i = 0; i < 4; ++i) reply[i] = static_cast<guint8>(size >> (8 * i));
  return reply;
}

// A daemon's end that answers every PULL with the same frame in one send,
// until the client end is shut down. Owns both descriptors.
class Peer {
 public:
  explicit Peer(guint32 payload_size) : reply_(frame_reply(payload_size)) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    client_fd_ = fds[0];
    server_ = fds[1];
    thread_ = std::thread([this] { serve(); });
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  ~Peer() {
    shutdown(client_fd_, SHUT_RDWR);
    thread_.join();
    close(client_fd_);
    close(server_);
  }
  int client() const { return client_fd_; }

 private:
  void serve() {
    char command[5];
    while (recv(server_, command, sizeof(command), MSG_WAITALL) == sizeof(command))
      if (send(server_, reply_.data(), reply_.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(reply_.size()))
        return;
  }

  std::vector<guint8> reply_;
  int client_fd_ = -1;
  int server_ = -1;
  std::thread thread_;
};

// The library's pull on a stream record whose connection is the peer.
class LibraryClient {
 public:
  LibraryClient(int fd, ZELAudioCodec codec)
      : stream_(zelaudio::form_stream(codec, -1, -1, 1, ZEL_AUDIO_CHANNEL_MONO)) {
    stream_.connection = fd;
  }
  bool pull() {
    ZELAudioFrame *frame = zel_audio_stream_get_frame(&stream_, nullptr);
    if (frame == nullptr) return false;
    benchmark::DoNotOptimize(frame->data);
    zel_audio_frame_free(frame);
    return true;
  }

 private:
  _ZELAudioStream stream_;
};

// What any client of this protocol must do at the least.
class HandWrittenClient {
 public:
  explicit HandWrittenClient(int fd) : fd_(fd) {}
  bool pull() {
    guint8 header[kHeaderSize];
    if (send(fd_, "PULL\n", 5, MSG_NOSIGNAL) != 5) return false;
    if (recv(fd_, header, sizeof(header), MSG_WAITALL) != sizeof(header)) return false;
    const guint32 size =
        header[0] | header[1] << 8 | header[2] << 16 | static_cast<guint32>(header[3]) << 24;
    void *payload = malloc(size);
    const bool whole = recv(fd_, payload, size, MSG_WAITALL) == static_cast<ssize_t>(size);
    benchmark::DoNotOptimize(payload);
    free(payload);
    return whole;
  }

 private:
  int fd_;
};

template <typename Client>
double seconds_for(Client &client, int pulls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < pulls; ++i)
    if (!client.pull()) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void paired_pulls(benchmark::State &state, ZELAudioCodec codec, guint32 size) {
  constexpr int kBatch = 256;
  Peer library_peer(size), baseline_peer(size);
  LibraryClient library(library_peer.client(), codec);
  HandWrittenClient baseline(baseline_peer.client());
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
void memory_over_a_million_pulls(benchmark::State &state, ZELAudioCodec codec, guint32 size) {
  constexpr int kWarmUp = 1000, kTotal = 1000000;
  Peer peer(size);
  LibraryClient library(peer.client(), codec);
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
  Peer peer(160);
  LibraryClient library(peer.client(), ZEL_AUDIO_CODEC_G711);
  seconds_for(library, pulls);
  return 0;
}

struct Case {
  const char *name;
  ZELAudioCodec codec;
  guint32 size;
};
constexpr Case kCases[] = {{"g711_160", ZEL_AUDIO_CODEC_G711, 160},
                           {"raw_6144", ZEL_AUDIO_CODEC_RAW, 6144}};

}  // namespace

int main(int argc, char **argv) {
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
                                   memory_over_a_million_pulls, c.codec, c.size)
          ->Iterations(1)
          ->Unit(benchmark::kSecond);
    } else {
      benchmark::RegisterBenchmark((std::string("pull/") + c.name).c_str(), paired_pulls, c.codec,
                                   c.size)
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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
