// An application's capture loop keeps running while the media daemon is
// killed with SIGKILL and started again: every pull on the dead stream
// fails with a documented error and raises no signal, the application
// closes that stream, opens a new one as soon as the daemon is back and
// receives audio again, and nothing is left behind in the process.
#include <gtest/gtest.h>
#include <zelaudio.h>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace zelaudio::reliability {
namespace {

constexpr ZELAudioCodec kCodecs[] = {ZEL_AUDIO_CODEC_RAW, ZEL_AUDIO_CODEC_G711,
                                     ZEL_AUDIO_CODEC_G726, ZEL_AUDIO_CODEC_AAC,
                                     ZEL_AUDIO_CODEC_OPUS};
// Pulls made on a stream after its first failure: the dead connection
// must keep failing the documented way, never hang and never signal.
constexpr int kPullsAfterFailure = 2;
constexpr int kFramesBeforeKill = 20;

std::atomic<int> broken_pipe_signals{0};

void count_broken_pipe(int) {
  broken_pipe_signals.fetch_add(1);
}

// The application keeps the default SIGPIPE action in spirit: the handler
// only counts, so that a signal shows as a failure instead of a dead test.
class CountBrokenPipe {
 public:
  CountBrokenPipe() {
    struct sigaction action {};
    action.sa_handler = count_broken_pipe;
    sigaction(SIGPIPE, &action, &previous_);
  }
  ~CountBrokenPipe() { sigaction(SIGPIPE, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

bool is_error(const GError *error, int code, const char *message) {
  return error != nullptr && error->domain == ZEL_AUDIO_ERROR && error->code == code &&
         std::string(error->message) == message;
}

// What the capture loop saw, read by the test while the loop runs.
struct Progress {
  std::atomic<bool> stop{false};
  std::atomic<int> opens{0};             // streams the daemon accepted
  std::atomic<int> refused_opens{0};     // opens while the daemon was down
  std::atomic<int> frames_on_stream{0};  // frames on the current stream
  std::atomic<int> lost_streams{0};      // streams whose pulls started failing
  std::mutex mutex;
  std::vector<std::string> faults;  // anything the loop saw that it must not

  void fault(std::string what) {
    std::lock_guard lock(mutex);
    faults.push_back(std::move(what));
  }
};

// While the daemon is down, a valid request reports that no stream could be
// set up; retries until the daemon is back or the loop is told to stop.
ZELAudioStream *open_when_back(ZELAudioCodec codec, Progress &p) {
  while (!p.stop) {
    GError *error = nullptr;
    if (ZELAudioStream *stream = open_default_stream(codec, &error)) return stream;
    if (!is_error(error, ZEL_AUDIO_ERROR_GENERIC, "Audio stream could not be setup"))
      p.fault(std::string("open while the daemon is down: ") +
              (error != nullptr ? error->message : "no error"));
    g_clear_error(&error);
    p.refused_opens.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return nullptr;
}

// A failed pull reports code 1 (the PULL could not be sent), code 0 (no
// frame came back) or code 11 (the kill cut a frame short), and nothing else.
void expect_documented_pull_failure(const GError *error, Progress &p) {
  if (!is_error(error, ZEL_AUDIO_ERROR_CONNECTION, "Can not connect to audio source") &&
      !is_error(error, ZEL_AUDIO_ERROR_GENERIC, "Could not get audio frame") &&
      !(error != nullptr && error->domain == ZEL_AUDIO_ERROR &&
        error->code == ZEL_AUDIO_ERROR_FRAME_CUT_SHORT &&
        g_str_has_prefix(error->message, "Audio frame cut short: ")))
    p.fault(std::string("pull on a dead stream: ") +
            (error != nullptr ? error->message : "no error"));
}

// Pulls until the stream dies (or the loop is told to stop); true when it died.
bool pull_until_lost(ZELAudioStream *stream, Progress &p) {
  while (!p.stop) {
    GError *error = nullptr;
    FramePtr frame(zel_audio_stream_get_frame(stream, &error), zel_audio_frame_free);
    if (frame != nullptr) {
      if (frame->size == 0 || frame->data == nullptr) p.fault("a frame without audio");
      p.frames_on_stream.fetch_add(1);
      continue;
    }
    expect_documented_pull_failure(error, p);
    g_clear_error(&error);
    return true;
  }
  return false;
}

void pull_dead_stream(ZELAudioStream *stream, Progress &p) {
  for (int i = 0; i < kPullsAfterFailure; ++i) {
    GError *error = nullptr;
    FramePtr frame(zel_audio_stream_get_frame(stream, &error), zel_audio_frame_free);
    if (frame != nullptr) p.fault("a frame from a killed daemon");
    expect_documented_pull_failure(error, p);
    g_clear_error(&error);
  }
}

// Closing releases the stream in every case; telling a dead daemon fails
// only with code 1.
void close_stream(ZELAudioStream *stream, Progress &p) {
  GError *error = nullptr;
  if (!zel_audio_stream_close(stream, &error) &&
      !is_error(error, ZEL_AUDIO_ERROR_CONNECTION, "Could not close the stream"))
    p.fault(std::string("close: ") + (error != nullptr ? error->message : "no error"));
  g_clear_error(&error);
}

// The application: one stream at a time, in a new codec after every loss.
void capture_loop(Progress &p) {
  for (int n = 0; !p.stop; ++n) {
    ZELAudioStream *stream = open_when_back(kCodecs[n % std::size(kCodecs)], p);
    if (stream == nullptr) return;
    p.frames_on_stream = 0;
    p.opens.fetch_add(1);
    if (pull_until_lost(stream, p)) {
      p.lost_streams.fetch_add(1);
      pull_dead_stream(stream, p);
    }
    close_stream(stream, p);
  }
}

// Runs the capture loop across `kills` daemon kills, each followed by a
// restart that the loop must find and receive audio from.
// The capture loop on its own thread, stopped and joined on every way out.
class Application {
 public:
  Application() : thread_(capture_loop, std::ref(progress_)) {}
  ~Application() { stop(); }
  Progress &progress() { return progress_; }
  void stop() {
    progress_.stop = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  Progress progress_;
  std::thread thread_;
};

void survive_kills(Daemon &daemon, int kills) {
  Application application;
  Progress &p = application.progress();
  // The stream opened before `opens_before` is not the one to wait for.
  const auto audio_flows_after = [&p](int opens_before) {
    return wait_until([&p, opens_before] {
      return p.opens > opens_before && p.frames_on_stream >= kFramesBeforeKill;
    });
  };
  int opens_before = 0;
  for (int kill = 0; kill < kills; ++kill) {
    ASSERT_TRUE(audio_flows_after(opens_before)) << "no audio before kill " << kill;
    opens_before = p.opens;
    const int lost = p.lost_streams;
    const int refused = p.refused_opens;
    daemon.kill_hard();
    ASSERT_TRUE(wait_until([&] { return p.lost_streams > lost; })) << "the loss went unnoticed";
    ASSERT_TRUE(wait_until([&] { return p.refused_opens > refused; }))
        << "no open was tried while the daemon was down";
    ASSERT_TRUE(daemon.start()) << "the daemon did not start again";
  }
  EXPECT_TRUE(audio_flows_after(opens_before)) << "no audio after the last restart";
  application.stop();
  std::lock_guard lock(p.mutex);
  EXPECT_EQ(p.faults, std::vector<std::string>{});
}

TEST(DaemonKilled, CaptureLoopRecoversWithoutSignalsOrLeftovers) {
  ZELAUDIO_NEED_NAMESPACE();
  CountBrokenPipe count_signals;
  Daemon daemon({"--fast", "--log-level=error"});
  ASSERT_TRUE(daemon.start());
  // A first round lets GLib, the allocator and the thread machinery make
  // their one-time allocations before anything is counted.
  survive_kills(daemon, 1);
  if (HasFatalFailure()) return;
  const int descriptors = open_descriptors();
  const std::size_t heap = heap_in_use();

  survive_kills(daemon, 2 * static_cast<int>(std::size(kCodecs)));
  if (HasFatalFailure()) return;

  EXPECT_EQ(broken_pipe_signals.load(), 0);
  EXPECT_EQ(open_descriptors(), descriptors);
  // glibc may give back some of its own bookkeeping, never take more.
  EXPECT_LE(heap_in_use(), heap);
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace zelaudio::reliability
