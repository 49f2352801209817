// An ALSA PCM plugin ("type testsink") that stands in for a sink whose
// behaviour the tests choose: how fast it consumes audio and which fault it
// raises. alsa-lib loads it like any external plugin, so the library's calls
// take the same path through alsa-lib as with a real device.
//
//   pcm.audiosink0 {
//     type testsink
//     file "/tmp/.../played.raw"  # bytes the sink has played, in order
//     log "/tmp/.../events"       # one line per event: "xrun", "error", "close",
//                                 # "suspend", "resume"
//     speed 1                     # absent: plays at once; 1: real time; 0: stalls
//     fault "xrun_once"           # none, xrun_once, xrun_always, io_error, close_error
//     fault_at 1000               # PCM frames accepted before the fault
//     suspend_at 2000             # PCM frames accepted before it suspends, once
//     resume_after 300            # ms after the suspend until it resumes; absent: never
//   }
//
// A suspended sink fails its transfers with -ESTRPIPE, as a driver does
// while the machine sleeps. alsa-lib's ioplug reports every resume as done,
// whatever the plugin answers, so until the sink resumes it stays suspended
// after a resume that said it succeeded.
extern "C" {
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

enum class Fault { kNone, kXrunOnce, kXrunAlways, kIoError, kCloseError };

struct Sink {
  snd_pcm_ioplug_t io{};
  std::string file;
  std::string log;
  long speed = -1;  // negative: plays what it accepts at once
  Fault fault = Fault::kNone;
  snd_pcm_uframes_t fault_at = 0;
  bool fault_fired = false;
  long suspend_at = -1;    // negative: never suspends
  long resume_after = -1;  // ms; negative: never resumes
  bool suspend_fired = false;
  bool ran_before_suspend = false;
  timespec suspended_at{};
  int played_fd = -1;
  int poll_pipe[2] = {-1, -1};
  snd_pcm_uframes_t accepted_total = 0;  // over the whole open, for fault_at
  snd_pcm_uframes_t accepted = 0;        // since the last prepare
  snd_pcm_uframes_t played = 0;          // since the last prepare
  std::vector<std::uint8_t> pending;     // accepted, not yet played
  timespec started{};
  bool running = false;
};

Sink *sink_of(snd_pcm_ioplug_t *io) {
  return static_cast<Sink *>(io->private_data);
}

std::size_t bytes_per_frame(const snd_pcm_ioplug_t *io) {
  return io->channels * 2;
}

void log_event(const Sink &sink, const char *event) {
  if (sink.log.empty()) return;
  const int fd = open(sink.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::string(event) + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

bool write_all(int fd, const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

double seconds_since(const timespec &start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Moves what the sink has played by now from the pending bytes to the file.
void play_due(Sink &sink) {
  snd_pcm_uframes_t due = sink.accepted;
  if (sink.speed >= 0) {
    const double elapsed = sink.running ? seconds_since(sink.started) : 0.0;
    const auto by_clock = static_cast<snd_pcm_uframes_t>(
        elapsed * static_cast<double>(sink.io.rate) * static_cast<double>(sink.speed));
    due = std::min(due, by_clock);
  }
  if (due <= sink.played) return;
  const std::size_t bytes = (due - sink.played) * bytes_per_frame(&sink.io);
  write_all(sink.played_fd, sink.pending.data(), bytes);
  sink.pending.erase(sink.pending.begin(), sink.pending.begin() + static_cast<long>(bytes));
  sink.played = due;
}

// Starts the clock where it stands: the sink plays on from what it played.
void restart_clock(Sink &sink) {
  clock_gettime(CLOCK_MONOTONIC, &sink.started);
  if (sink.speed <= 0) return;
  const auto back_ns =
      static_cast<long long>(static_cast<double>(sink.played) * 1e9 /
                             (static_cast<double>(sink.io.rate) * static_cast<double>(sink.speed)));
  long long ns =
      static_cast<long long>(sink.started.tv_sec) * 1000000000LL + sink.started.tv_nsec - back_ns;
  sink.started.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  sink.started.tv_nsec = static_cast<long>(ns % 1000000000LL);
}

// Stops playing and fails what comes until a resume takes.
snd_pcm_sframes_t suspend(snd_pcm_ioplug_t *io) {
  Sink &sink = *sink_of(io);
  play_due(sink);
  sink.suspend_fired = true;
  sink.ran_before_suspend = sink.running;
  sink.running = false;
  clock_gettime(CLOCK_MONOTONIC, &sink.suspended_at);
  log_event(sink, "suspend");
  snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
  return -ESTRPIPE;
}

// Plays on where it stopped once resume_after has passed since the suspend.
int sink_resume(snd_pcm_ioplug_t *io) {
  Sink &sink = *sink_of(io);
  if (io->state != SND_PCM_STATE_SUSPENDED) return 0;
  if (sink.resume_after < 0 || seconds_since(sink.suspended_at) * 1000 < sink.resume_after)
    return -EAGAIN;
  log_event(sink, "resume");
  if (sink.ran_before_suspend) {
    restart_clock(sink);
    sink.running = true;
  }
  snd_pcm_ioplug_set_state(io, sink.running ? SND_PCM_STATE_RUNNING : SND_PCM_STATE_PREPARED);
  return 0;
}

int sink_start(snd_pcm_ioplug_t *io) {
  Sink &sink = *sink_of(io);
  clock_gettime(CLOCK_MONOTONIC, &sink.started);
  sink.running = true;
  return 0;
}

int sink_stop(snd_pcm_ioplug_t *io) {
  Sink &sink = *sink_of(io);
  play_due(sink);
  sink.running = false;
  return 0;
}

snd_pcm_sframes_t sink_pointer(snd_pcm_ioplug_t *io) {
  Sink &sink = *sink_of(io);
  play_due(sink);
  return static_cast<snd_pcm_sframes_t>(sink.played);
}

// Accepts frames up to the fault or suspend point; at that point raises the
// fault or suspends.
snd_pcm_sframes_t sink_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  Sink &sink = *sink_of(io);
  if (sink.suspend_at >= 0 && !sink.suspend_fired) {
    const auto suspend_at = static_cast<snd_pcm_uframes_t>(sink.suspend_at);
    if (sink.accepted_total >= suspend_at) return suspend(io);
    size = std::min(size, suspend_at - sink.accepted_total);
  }
  const bool armed = sink.fault == Fault::kXrunAlways || sink.fault == Fault::kIoError ||
                     (sink.fault == Fault::kXrunOnce && !sink.fault_fired);
  if (armed && sink.accepted_total >= sink.fault_at) {
    sink.fault_fired = true;
    if (sink.fault == Fault::kIoError) {
      log_event(sink, "error");
      return -EIO;
    }
    log_event(sink, "xrun");
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
    return -EPIPE;
  }
  if (armed) size = std::min(size, sink.fault_at - sink.accepted_total);
  const auto *base = static_cast<const std::uint8_t *>(areas[0].addr) + areas[0].first / 8;
  const std::size_t frame_bytes = bytes_per_frame(io);
  const std::uint8_t *data = base + offset * frame_bytes;
  sink.pending.insert(sink.pending.end(), data, data + size * frame_bytes);
  sink.accepted += size;
  sink.accepted_total += size;
  play_due(sink);
  return static_cast<snd_pcm_sframes_t>(size);
}

// Unplayed audio is dropped, as a device drops its buffer.
int sink_prepare(snd_pcm_ioplug_t *io) {
  Sink &sink = *sink_of(io);
  sink.pending.clear();
  sink.accepted = 0;
  sink.played = 0;
  sink.running = false;
  return 0;
}

int sink_hw_free(snd_pcm_ioplug_t *io) {
  return sink_of(io)->fault == Fault::kCloseError ? -EIO : 0;
}

int sink_close(snd_pcm_ioplug_t *io) {
  Sink *sink = sink_of(io);
  log_event(*sink, "close");
  if (sink->played_fd >= 0) close(sink->played_fd);
  close(sink->poll_pipe[0]);
  close(sink->poll_pipe[1]);
  delete sink;
  return 0;
}

constexpr snd_pcm_ioplug_callback_t kCallbacks = {
    .start = sink_start,
    .stop = sink_stop,
    .pointer = sink_pointer,
    .transfer = sink_transfer,
    .close = sink_close,
    .hw_params = nullptr,
    .hw_free = sink_hw_free,
    .sw_params = nullptr,
    .prepare = sink_prepare,
    .drain = nullptr,
    .pause = nullptr,
    .resume = sink_resume,
    .poll_descriptors_count = nullptr,
    .poll_descriptors = nullptr,
    .poll_revents = nullptr,
    .dump = nullptr,
    .delay = nullptr,
    .query_chmaps = nullptr,
    .get_chmap = nullptr,
    .set_chmap = nullptr,
};

int parse_fault(const char *name, Fault *fault) {
  static constexpr struct {
    const char *name;
    Fault fault;
  } kFaults[] = {{"none", Fault::kNone},
                 {"xrun_once", Fault::kXrunOnce},
                 {"xrun_always", Fault::kXrunAlways},
                 {"io_error", Fault::kIoError},
                 {"close_error", Fault::kCloseError}};
  for (const auto &entry : kFaults) {
    if (std::strcmp(entry.name, name) == 0) {
      *fault = entry.fault;
      return 0;
    }
  }
  return -EINVAL;
}

int parse_config(snd_config_t *conf, Sink *sink) {
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t *node = snd_config_iterator_entry(i);
    const char *id = nullptr;
    if (snd_config_get_id(node, &id) < 0) continue;
    const std::string key = id;
    const char *text = nullptr;
    long number = 0;
    if (key == "comment" || key == "type" || key == "hint") continue;
    if (key == "file" || key == "log" || key == "fault") {
      if (snd_config_get_string(node, &text) < 0) return -EINVAL;
      if (key == "file") sink->file = text;
      if (key == "log") sink->log = text;
      if (key == "fault" && parse_fault(text, &sink->fault) < 0) return -EINVAL;
    } else if (key == "speed" || key == "fault_at" || key == "suspend_at" ||
               key == "resume_after") {
      if (snd_config_get_integer(node, &number) < 0 || number < 0) return -EINVAL;
      if (key == "speed") sink->speed = number;
      if (key == "fault_at") sink->fault_at = static_cast<snd_pcm_uframes_t>(number);
      if (key == "suspend_at") sink->suspend_at = number;
      if (key == "resume_after") sink->resume_after = number;
    } else {
      return -EINVAL;
    }
  }
  return sink->file.empty() ? -EINVAL : 0;
}

int set_constraints(snd_pcm_ioplug_t *io) {
  static constexpr unsigned kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static constexpr unsigned kFormats[] = {SND_PCM_FORMAT_S16_LE};
  int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, kAccess);
  if (err >= 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, kFormats);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000);
  if (err >= 0)
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
  return err;
}

}  // namespace

extern "C" {

// The entry point alsa-lib looks up for "type testsink".
int _snd_pcm_testsink_open(snd_pcm_t **pcmp, const char *name, snd_config_t * /*root*/,
                           snd_config_t *conf, snd_pcm_stream_t stream, int mode) {
  if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
  auto *sink = new Sink;
  int err = parse_config(conf, sink);
  if (err < 0) {
    delete sink;
    return err;
  }
  sink->played_fd = open(sink->file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The write end of a pipe is always writable: waits for room return at
  // once and the writer checks the pointer again.
  if (sink->played_fd < 0 || pipe2(sink->poll_pipe, O_CLOEXEC) < 0) {
    err = -errno;
    if (sink->played_fd >= 0) close(sink->played_fd);
    delete sink;
    return err;
  }
  sink->io.version = SND_PCM_IOPLUG_VERSION;
  sink->io.name = "test sink";
  sink->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
  sink->io.poll_fd = sink->poll_pipe[1];
  sink->io.poll_events = POLLOUT;
  sink->io.mmap_rw = 0;
  sink->io.callback = &kCallbacks;
  sink->io.private_data = sink;
  err = snd_pcm_ioplug_create(&sink->io, name, stream, mode);
  if (err < 0) {
    close(sink->played_fd);
    close(sink->poll_pipe[0]);
    close(sink->poll_pipe[1]);
    delete sink;
    return err;
  }
  err = set_constraints(&sink->io);
  if (err < 0) {
    snd_pcm_ioplug_delete(&sink->io);  // calls sink_close
    return err;
  }
  *pcmp = sink->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(testsink)

}  // extern "C"
