// The ALSA capture device "zelaudio": an ioplug PCM that serves the media
// daemon's raw PCM stream to any ALSA program.
//
//   pcm.zelaudio { type zelaudio  source 1  rate 16000 }   # both optional
//
// Opening and setting parameters need no daemon: what the device offers
// comes from the library's capability queries. Each start opens a stream
// that a thread of the run pulls (capture.h); a drop or a close never waits
// on the daemon for long.
extern "C" {
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
}

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zelaudio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "device.h"
#include "unique_fd.h"

namespace zelaudio::alsa {
namespace {

using std::chrono::milliseconds;
using tools::kDaemonSocketPath;
using tools::UniqueFd;

// How long a start waits for the daemon to accept the stream.
constexpr milliseconds kOpenWait(900);
// How long a drop or a close waits for the run's thread to close its stream
// before leaving it to finish on its own: a pull on a working daemon
// returns within a frame.
constexpr milliseconds kStopWait(150);

constexpr unsigned kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED,
                                SND_PCM_ACCESS_MMAP_INTERLEAVED,
                                SND_PCM_ACCESS_MMAP_NONINTERLEAVED};
constexpr unsigned kFormats[] = {SND_PCM_FORMAT_S16_LE};
constexpr unsigned kMaxPeriodBytes = 1u << 20;
constexpr unsigned kMaxBufferBytes = 1u << 22;
constexpr unsigned kMaxPeriods = 1024;

// The settings of one PCM definition.
struct Settings {
  long source = -1;  // the device's default source
  long rate = 0;     // every rate the device offers for raw PCM
};

// A GLib array of the library's capability queries.
struct GFree {
  void operator()(gint *values) const { g_free(values); }
};

std::vector<unsigned> to_list(gint *values, gint count) {
  std::unique_ptr<gint, GFree> owned(values);
  if (count <= 0) return {};
  return std::vector<unsigned>(values, values + count);
}

std::vector<unsigned> raw_rates() {
  gint *rates = nullptr;
  const gint count = zel_audio_get_samplerates(&rates, ZEL_AUDIO_CODEC_RAW, nullptr);
  return to_list(rates, count);
}

std::vector<unsigned> sources() {
  gint *values = nullptr;
  const gint count = zel_audio_get_sources(&values);
  return to_list(values, count);
}

bool contains(const std::vector<unsigned> &values, long value) {
  return value > 0 && std::find(values.begin(), values.end(), value) != values.end();
}

std::string joined(const std::vector<unsigned> &values) {
  std::string text;
  for (unsigned value : values) text += (text.empty() ? "" : ", ") + std::to_string(value);
  return text;
}

// Whether anything accepts connections at the daemon's socket.
bool daemon_answers() {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kDaemonSocketPath, sizeof address.sun_path - 1);
  return connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

// Frames from `from` to `to` on a ring of positions that wraps at boundary.
snd_pcm_sframes_t frames_between(snd_pcm_uframes_t from, snd_pcm_uframes_t to,
                                 snd_pcm_uframes_t boundary) {
  const snd_pcm_uframes_t ahead = to >= from ? to - from : boundary - from + to;
  return ahead <= boundary / 2 ? static_cast<snd_pcm_sframes_t>(ahead)
                               : -static_cast<snd_pcm_sframes_t>(boundary - ahead);
}

class Device {
 public:
  explicit Device(Settings settings) : settings_(settings) {}
  ~Device() { stop_capture(); }
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  int create(const char *name, snd_pcm_stream_t stream, int mode);
  // Releases a device whose create() failed; once its PCM exists, closing
  // the PCM deletes the device.
  static void discard(Device *device);
  snd_pcm_t *pcm() const { return io_.pcm; }

  int start();
  void stop_capture();
  int prepare();
  int hw_params();
  int sw_params(snd_pcm_sw_params_t *params);
  snd_pcm_sframes_t pointer();
  snd_pcm_sframes_t transfer(const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                             snd_pcm_uframes_t size);
  int poll_descriptors(pollfd *pfd, unsigned space);
  int poll_revents(unsigned short *revents);

 private:
  static const snd_pcm_ioplug_callback_t kCallbacks;
  int set_constraints();
  Progress sync();
  void clear_wake();
  int report_refusal(const Capture &capture);
  void disconnect(const Capture &capture);

  Settings settings_;
  snd_pcm_ioplug_t io_{};
  UniqueFd wake_;
  Geometry geometry_{};
  snd_pcm_uframes_t buffer_size_ = 0;
  snd_pcm_uframes_t boundary_ = 0;
  std::shared_ptr<Capture> capture_;
  // The application's position: frames read since the start, and where
  // alsa-lib's own pointer stood when it was last looked at.
  std::uint64_t consumed_ = 0;
  snd_pcm_uframes_t last_appl_ = 0;
};

Device *device_of(snd_pcm_ioplug_t *io) {
  return static_cast<Device *>(io->private_data);
}

int Device::create(const char *name, snd_pcm_stream_t stream, int mode) {
  // GLib makes the library's error domain and its own lock for error
  // domains on first use, under locks ThreadSanitizer cannot see: one error
  // made here, on the application's thread, makes both before two runs'
  // threads that fail at once could.
  g_error_free(g_error_new_literal(zel_audio_error_quark(), ZEL_AUDIO_ERROR_GENERIC, ""));
  wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) return -errno;
  io_.version = SND_PCM_IOPLUG_VERSION;
  io_.name = "zelaudio: capture from the media daemon";
  io_.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  io_.poll_fd = wake_.get();
  io_.poll_events = POLLIN;
  io_.callback = &kCallbacks;
  io_.private_data = this;
  if (const int err = snd_pcm_ioplug_create(&io_, name, stream, mode); err < 0) return err;
  return set_constraints();
}

void Device::discard(Device *device) {
  if (device->io_.pcm != nullptr)
    snd_pcm_ioplug_delete(&device->io_);
  else
    delete device;
}

// What the device offers, from the library's capability queries.
int Device::set_constraints() {
  std::vector<unsigned> rates = raw_rates();
  if (settings_.rate > 0) rates = {static_cast<unsigned>(settings_.rate)};
  ZELAudioChannelCapability capability = ZEL_AUDIO_CHANNEL_MONO;
  const std::vector<unsigned> listed = sources();
  const long source = settings_.source >= 0 || listed.empty() ? settings_.source : listed.front();
  zel_audio_get_channel_capability(static_cast<gint>(source), &capability);
  std::vector<unsigned> channels;
  for (unsigned count = 1; count <= static_cast<unsigned>(capability) + 1; ++count)
    channels.push_back(count);

  int err =
      snd_pcm_ioplug_set_param_list(&io_, SND_PCM_IOPLUG_HW_ACCESS, std::size(kAccess), kAccess);
  if (err >= 0)
    err = snd_pcm_ioplug_set_param_list(&io_, SND_PCM_IOPLUG_HW_FORMAT, std::size(kFormats),
                                        kFormats);
  if (err >= 0)
    err = snd_pcm_ioplug_set_param_list(&io_, SND_PCM_IOPLUG_HW_CHANNELS, channels.size(),
                                        channels.data());
  if (err >= 0)
    err = snd_pcm_ioplug_set_param_list(&io_, SND_PCM_IOPLUG_HW_RATE, rates.size(), rates.data());
  if (err >= 0)
    err = snd_pcm_ioplug_set_param_minmax(&io_, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 4, kMaxPeriodBytes);
  if (err >= 0)
    err = snd_pcm_ioplug_set_param_minmax(&io_, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 4, kMaxBufferBytes);
  if (err >= 0)
    err = snd_pcm_ioplug_set_param_minmax(&io_, SND_PCM_IOPLUG_HW_PERIODS, 1, kMaxPeriods);
  return err;
}

int Device::hw_params() {
  buffer_size_ = io_.buffer_size;
  return 0;
}

int Device::sw_params(snd_pcm_sw_params_t *params) {
  snd_pcm_uframes_t avail_min = 1, stop_threshold = buffer_size_;
  snd_pcm_sw_params_get_avail_min(params, &avail_min);
  snd_pcm_sw_params_get_stop_threshold(params, &stop_threshold);
  snd_pcm_sw_params_get_boundary(params, &boundary_);
  // The run can hold no more than the buffer: a threshold beyond it (the
  // "never stop" of some programs) is the buffer.
  geometry_.stop_threshold = std::min(stop_threshold, buffer_size_);
  geometry_.avail_min = std::max<snd_pcm_uframes_t>(avail_min, 1);
  if (capture_) capture_->set_avail_min(geometry_.avail_min);
  return 0;
}

int Device::prepare() {
  stop_capture();
  consumed_ = 0;
  last_appl_ = 0;
  return 0;
}

int Device::start() {
  stop_capture();
  const StreamRequest request{static_cast<int>(settings_.source), static_cast<int>(io_.rate),
                              static_cast<int>(io_.channels)};
  auto capture = std::make_shared<Capture>(request, geometry_, wake_.get());
  if (const int err = capture->launch(); err < 0) {
    SNDERR("zelaudio: no thread for the capture: %s", snd_strerror(err));
    return err;
  }
  const Phase phase = capture->wait_open(kOpenWait);
  if (phase == Phase::kOpening) {
    SNDERR("zelaudio: the media daemon at %s did not accept the stream within %lld ms",
           kDaemonSocketPath, static_cast<long long>(kOpenWait.count()));
    capture->stop(milliseconds(0));  // its open is stuck: left to finish on its own
    return -ETIMEDOUT;
  }
  if (phase == Phase::kRefused) {
    capture->stop(kStopWait);  // it is closing already
    return report_refusal(*capture);
  }
  capture_ = std::move(capture);
  return 0;
}

// Says why the daemon did not give the stream; the error for ALSA.
int Device::report_refusal(const Capture &capture) {
  if (capture.failure_code() != ZEL_AUDIO_ERROR_GENERIC) {
    SNDERR("zelaudio: the media daemon at %s refused the stream: %s", kDaemonSocketPath,
           capture.failure().c_str());
    return -EINVAL;
  }
  if (!daemon_answers()) {
    SNDERR("zelaudio: no media daemon answers at %s", kDaemonSocketPath);
    return -ECONNREFUSED;
  }
  SNDERR("zelaudio: the media daemon at %s could not set up the stream: %s", kDaemonSocketPath,
         capture.failure().c_str());
  return -EIO;
}

void Device::stop_capture() {
  if (!capture_) return;
  capture_->stop(kStopWait);
  capture_.reset();
  clear_wake();
}

void Device::clear_wake() {
  eventfd_t value;
  eventfd_read(wake_.get(), &value);
}

// Brings the run up to date with the application's position.
Progress Device::sync() {
  const snd_pcm_sframes_t moved = frames_between(last_appl_, io_.appl_ptr, boundary_);
  last_appl_ = io_.appl_ptr;
  consumed_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(consumed_) + moved);
  return capture_->update(consumed_);
}

// The stream is gone either way; a frame cut short also lost audio, which
// the message says.
void Device::disconnect(const Capture &capture) {
  if (io_.state == SND_PCM_STATE_DISCONNECTED) return;
  if (capture.failure_code() == ZEL_AUDIO_ERROR_FRAME_CUT_SHORT)
    SNDERR("zelaudio: a frame from the media daemon at %s was cut short, and the stream ended: %s",
           kDaemonSocketPath, capture.failure().c_str());
  else
    SNDERR("zelaudio: the stream from the media daemon at %s ended: %s", kDaemonSocketPath,
           capture.failure().c_str());
  snd_pcm_ioplug_set_state(&io_, SND_PCM_STATE_DISCONNECTED);
}

snd_pcm_sframes_t Device::pointer() {
  if (!capture_) return 0;
  const Progress progress = sync();
  if (progress.phase == Phase::kOverrun) return -EPIPE;
  // At most a buffer is the application's to read; the rest waits in the run.
  const std::uint64_t exposed = std::min(progress.delivered, consumed_ + buffer_size_);
  if (progress.phase == Phase::kEnded && exposed == consumed_) disconnect(*capture_);
  return static_cast<snd_pcm_sframes_t>(exposed % boundary_);
}

snd_pcm_sframes_t Device::transfer(const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                                   snd_pcm_uframes_t size) {
  if (!capture_) return 0;
  sync();
  capture_->copy_out(consumed_, areas, offset, size);
  // A read moves the application's pointer as soon as this returns; mmap
  // access moves it when the application commits.
  if (io_.access == SND_PCM_ACCESS_RW_INTERLEAVED || io_.access == SND_PCM_ACCESS_RW_NONINTERLEAVED)
    capture_->update(consumed_ + size);
  return static_cast<snd_pcm_sframes_t>(size);
}

int Device::poll_descriptors(pollfd *pfd, unsigned space) {
  if (space < 1) return 0;
  if (capture_) sync();
  pfd->fd = wake_.get();
  pfd->events = POLLIN;
  pfd->revents = 0;
  return 1;
}

int Device::poll_revents(unsigned short *revents) {
  *revents = 0;
  if (io_.state == SND_PCM_STATE_XRUN || io_.state == SND_PCM_STATE_DISCONNECTED) {
    *revents = POLLERR;
    return 0;
  }
  if (!capture_ || io_.state != SND_PCM_STATE_RUNNING) return 0;
  const Progress progress = sync();
  if (progress.phase == Phase::kOverrun) {
    snd_pcm_ioplug_set_state(&io_, SND_PCM_STATE_XRUN);
    *revents = POLLERR;
  } else if (progress.delivered - consumed_ >= geometry_.avail_min) {
    *revents = POLLIN;
  } else if (progress.phase == Phase::kEnded) {
    disconnect(*capture_);
    *revents = POLLERR;
  }
  return 0;
}

// ---- ioplug callbacks ----------------------------------------------------

const snd_pcm_ioplug_callback_t Device::kCallbacks = [] {
  snd_pcm_ioplug_callback_t callbacks{};
  callbacks.start = [](snd_pcm_ioplug_t *io) { return device_of(io)->start(); };
  callbacks.stop = [](snd_pcm_ioplug_t *io) {
    device_of(io)->stop_capture();
    return 0;
  };
  // A capture drains at once: what was captured stays readable until the
  // next prepare, nothing more comes.
  callbacks.drain = callbacks.stop;
  callbacks.pointer = [](snd_pcm_ioplug_t *io) { return device_of(io)->pointer(); };
  callbacks.transfer = [](snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                          snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    return device_of(io)->transfer(areas, offset, size);
  };
  callbacks.close = [](snd_pcm_ioplug_t *io) {
    delete device_of(io);
    return 0;
  };
  callbacks.hw_params = [](snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *) {
    return device_of(io)->hw_params();
  };
  callbacks.hw_free = [](snd_pcm_ioplug_t *io) {
    device_of(io)->stop_capture();
    return 0;
  };
  callbacks.sw_params = [](snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
    return device_of(io)->sw_params(params);
  };
  callbacks.prepare = [](snd_pcm_ioplug_t *io) { return device_of(io)->prepare(); };
  callbacks.poll_descriptors_count = [](snd_pcm_ioplug_t *) { return 1; };
  callbacks.poll_descriptors = [](snd_pcm_ioplug_t *io, pollfd *pfd, unsigned space) {
    return device_of(io)->poll_descriptors(pfd, space);
  };
  callbacks.poll_revents = [](snd_pcm_ioplug_t *io, pollfd *, unsigned, unsigned short *revents) {
    return device_of(io)->poll_revents(revents);
  };
  return callbacks;
}();

// ---- Configuration -------------------------------------------------------

int read_integer(snd_config_t *node, const char *id, long *value) {
  if (snd_config_get_integer(node, value) >= 0) return 0;
  // Device arguments given as strings ("zelaudio:SOURCE=1" can arrive so).
  const char *text = nullptr;
  char *end = nullptr;
  if (snd_config_get_string(node, &text) >= 0 && *text != '\0') {
    *value = std::strtol(text, &end, 10);
    if (*end == '\0') return 0;
  }
  SNDERR("zelaudio: %s must be an integer", id);
  return -EINVAL;
}

int check_settings(const Settings &settings) {
  if (settings.source != -1 && !contains(sources(), settings.source)) {
    SNDERR("zelaudio: source %ld is not one of the device's sources: %s", settings.source,
           joined(sources()).c_str());
    return -EINVAL;
  }
  if (settings.rate != 0 && !contains(raw_rates(), settings.rate)) {
    SNDERR(
        "zelaudio: rate %ld is not one the device offers for raw PCM: %s (other rates "
        "through plug:zelaudio)",
        settings.rate, joined(raw_rates()).c_str());
    return -EINVAL;
  }
  return 0;
}

int parse_settings(snd_config_t *conf, Settings *settings) {
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t *node = snd_config_iterator_entry(i);
    const char *id = nullptr;
    if (snd_config_get_id(node, &id) < 0) continue;
    if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 ||
        std::strcmp(id, "hint") == 0)
      continue;
    int err = -EINVAL;
    if (std::strcmp(id, "source") == 0)
      err = read_integer(node, id, &settings->source);
    else if (std::strcmp(id, "rate") == 0)
      err = read_integer(node, id, &settings->rate);
    else
      SNDERR("zelaudio: unknown field %s (the fields are source and rate)", id);
    if (err < 0) return err;
  }
  return check_settings(*settings);
}

int open_device(snd_pcm_t **pcmp, const char *name, snd_config_t *conf, snd_pcm_stream_t stream,
                int mode) {
  Settings settings;
  if (const int err = parse_settings(conf, &settings); err < 0) return err;
  if (stream != SND_PCM_STREAM_CAPTURE) {
    SNDERR("%s is a capture device; play through the device's own ALSA outputs", name);
    return -ENOTSUP;
  }
  auto *device = new Device(settings);
  if (const int err = device->create(name, stream, mode); err < 0) {
    Device::discard(device);
    return err;
  }
  *pcmp = device->pcm();
  return 0;
}

}  // namespace
}  // namespace zelaudio::alsa

#pragma GCC visibility push(default)
extern "C" {
SND_PCM_PLUGIN_DEFINE_FUNC(zelaudio) {
  (void)root;
  return zelaudio::alsa::open_device(pcmp, name, conf, stream, mode);
}
SND_PCM_PLUGIN_SYMBOL(zelaudio)
}
#pragma GCC visibility pop
