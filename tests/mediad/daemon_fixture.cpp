/*
 * Runs the daemon or other programs as child processes and gives the tests several ways to talk to
 * it. Raw socket clients send exact bytes and watch how the connection ends, while library streams
 * are pulled as frames, decoded to float samples and measured for a tone. A background client
 * meanwhile checks that an ordinary stream keeps its timing. The test program's main() also lives
 * here: it enters the private namespace before GoogleTest starts, and a listener then clears the
 * socket folder before each test.
 */
#include "daemon_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <thread>

#include "tone.h"

namespace zelaudio::mediad::test {
using ::zelaudio::test::c_strings;

std::string daemon_path() {
  return ZELAUDIO_MEDIAD_PATH;
}
std::string runner_path() {
  return ZELAUDIO_MEDIAD_RUN_PATH;
}

// The daemon is started during construction, after the base class has its path, options and
// environment, and the result is kept in ready_ because a constructor cannot return it.
Daemon::Daemon(std::vector<std::string> options, std::vector<std::string> environment)
    : DaemonProcess(daemon_path(), std::move(options), std::move(environment)), ready_(start()) {}

Finished run_daemon_to_end(const std::vector<std::string> &options) {
  std::vector<std::string> argv{daemon_path()};
  argv.insert(argv.end(), options.begin(), options.end());
  return run_to_end(argv);
}

// Gives the exit status and the child's stdout and stderr, merged in the order written. A status
// of -1 means the pipe failed or the child did not exit normally, 126 that the change of user
// failed, 127 that the exec failed. argv[0] must be a path, since execv does not search PATH.
Finished run_to_end(std::vector<std::string> argv, uid_t uid) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, {}};
  auto args = c_strings(argv);  // before fork: the child only calls what is safe there
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    // A uid of -1 keeps the current user. Groups go first and the user last: after setuid the
    // process would no longer have the privilege to change its groups.
    if (uid != static_cast<uid_t>(-1) &&
        (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
      _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent's copy of the write end must go, or the read loop below would never see end of
  // file.
  close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  // The output is read to its end before waitpid; a child that filled the pipe would otherwise
  // block and never exit.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Root inside a user namespace does not count. The initial namespace maps "0 0 4294967295"; a map
// such as "0 1000 1" has outside = 1000 and gives false.
bool real_root() {
  std::ifstream map("/proc/self/uid_map");
  unsigned long inside = 1, outside = 1, count = 0;
  return geteuid() == 0 && (map >> inside >> outside >> count) && inside == 0 && outside == 0 &&
         count == 4294967295ul;
}

RawClient::RawClient() : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kSocketPath);
  connected_ = connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
}

RawClient::~RawClient() {
  close(fd_);
}

// True only if the whole text was accepted by one send. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a signal.
bool RawClient::send_text(const std::string &text) {
  return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string RawClient::read_until_closed(int timeout_ms, bool &closed) {
  bool reset = false;
  return read_until_closed(timeout_ms, closed, reset);
}

// The timeout applies to each wait, not to the whole call, so it starts again after every chunk.
// On a timeout the bytes so far are returned with closed still false; reset tells ECONNRESET from
// an orderly end.
std::string RawClient::read_until_closed(int timeout_ms, bool &closed, bool &reset) {
  std::string got;
  closed = false;
  reset = false;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return got;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      closed = true;
      reset = n < 0 && errno == ECONNRESET;
      return got;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string RawClient::read_bytes(std::size_t count, int timeout_ms) {
  std::string got;
  while (got.size() < count) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    char buffer[4096];
    // Asking for no more than is still missing leaves later bytes in the socket for the next read.
    const ssize_t n = recv(fd_, buffer, std::min(sizeof(buffer), count - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Never waits. Pending data is read and thrown away to reach the end of the stream behind it, so a
// later read cannot get those bytes.
bool RawClient::closed_by_daemon() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EINTR;
  }
}

int RawClient::queued() const {
  int bytes = 0;
  ioctl(fd_, FIONREAD, &bytes);
  return bytes;
}

// Acknowledgements are 16 bytes, padded with NULs: "0 syntax" gives the 12 characters "ERR 0
// syntax" and four NULs.
std::string refusal_ack(const std::string &code_and_word) {
  std::string ack = "ERR " + code_and_word;
  ack.resize(16, '\0');
  return ack;
}

// Waits up to 5 s for the first frame or a failure, so that a test normally goes on with the
// stream already running. If neither comes, the constructor still returns and finish() reports it.
SteadyClient::SteadyClient(int period_ms) : period_ms_(period_ms), thread_([this] { run(); }) {
  for (int waited_ms = 0; waited_ms < 5000 && frames_ == 0 && !failed_; waited_ms += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

SteadyClient::~SteadyClient() {
  finish();
}

// problem_ is set before failed_ and read only after finish() has joined the thread.
void SteadyClient::run() {
  StreamPtr stream = adopt(zel_audio_open_g711_stream(1, nullptr));
  if (!stream) {
    problem_ = "the stream did not open";
    failed_ = true;
    return;
  }
  const std::uint64_t period_us = static_cast<std::uint64_t>(period_ms_) * 1000;
  guint64 first = 0;
  for (int f = 0; !stop_; ++f) {
    GError *error = nullptr;
    FramePtr frame = pull(stream.get(), &error);
    const std::uint64_t arrived = now_us();
    if (!frame) {
      problem_ = "frame " + std::to_string(f) +
                 " did not come: " + (error != nullptr ? error->message : "no error");
      if (error != nullptr) g_error_free(error);
      failed_ = true;
      return;
    }
    if (f == 0) first = frame->timestamp;
    // Stamps must be exact, counted from the first: with a 50 ms period, frame 3 is 150000 us
    // after it. The period given must therefore equal the daemon's.
    if (frame->timestamp != first + period_us * static_cast<std::uint64_t>(f)) {
      problem_ = "frame " + std::to_string(f) + " is stamped " +
                 std::to_string(frame->timestamp - first) + " us after the first";
      failed_ = true;
      return;
    }
    // Due once its audio has ended, a period after its stamp.
    const std::uint64_t due = frame->timestamp + period_us;
    // The test also protects the unsigned subtraction, which would wrap for a frame that came
    // early.
    if (arrived > due) latest_us_ = std::max(latest_us_, arrived - due);
    ++frames_;
  }
}

// The thread sees stop_ only between pulls, so the join waits for the pull in progress. A second
// call, as from the destructor, skips the join. Two periods of 50 ms allow a delay of 100000 us.
std::string SteadyClient::finish(int periods_late) {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (!problem_.empty()) return problem_;
  if (frames_ == 0) return "no frame came";
  if (latest_us_ > static_cast<std::uint64_t>(periods_late) * period_ms_ * 1000)
    return "a frame came " + std::to_string(latest_us_ / 1000) + " ms after its audio had ended (" +
           std::to_string(periods_late) + " periods of " + std::to_string(period_ms_) +
           " ms allowed)";
  return {};
}

// The returned pointer owns the stream and closes it, so callers must not close it themselves.
StreamPtr adopt(ZELAudioStream *stream) {
  return StreamPtr(stream, [](ZELAudioStream *s) { zel_audio_stream_close(s, nullptr); });
}

FramePtr pull(ZELAudioStream *stream, GError **error) {
  return FramePtr(zel_audio_stream_get_frame(stream, error), zel_audio_frame_free);
}

struct FrameDecoder::Impl {
  AVCodecContext *context = nullptr;
  AVPacket *packet = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  ~Impl() {
    avcodec_free_context(&context);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
};

namespace {

AVCodecID decoder_id(ZELAudioCodec codec, bool alaw) {
  switch (codec) {
    case ZEL_AUDIO_CODEC_RAW: return AV_CODEC_ID_PCM_S16LE;
    case ZEL_AUDIO_CODEC_G711: return alaw ? AV_CODEC_ID_PCM_ALAW : AV_CODEC_ID_PCM_MULAW;
    case ZEL_AUDIO_CODEC_G726: return AV_CODEC_ID_ADPCM_G726LE;
    case ZEL_AUDIO_CODEC_AAC: return AV_CODEC_ID_AAC;
    case ZEL_AUDIO_CODEC_OPUS: return AV_CODEC_ID_OPUS;
  }
  return AV_CODEC_ID_NONE;
}

// Reading data[0] alone serves packed and planar formats alike because the audio is mono. S16 is
// scaled to floats, so 16384 becomes 0.5.
float sample_at(const AVFrame &f, int i) {
  switch (f.format) {
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: return reinterpret_cast<const std::int16_t *>(f.data[0])[i] / 32768.0f;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: return reinterpret_cast<const float *>(f.data[0])[i];
    default: return NAN;
  }
}

}  // namespace

FrameDecoder::FrameDecoder(ZELAudioCodec codec, int sample_rate, int bit_depth, bool alaw)
    : impl_(std::make_unique<Impl>()) {
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec *decoder = avcodec_find_decoder(decoder_id(codec, alaw));
  impl_->context = avcodec_alloc_context3(decoder);
  // Opus is decoded at 48000 Hz whatever rate the stream reports.
  impl_->context->sample_rate = codec == ZEL_AUDIO_CODEC_OPUS ? 48000 : sample_rate;
  impl_->context->ch_layout = AV_CHANNEL_LAYOUT_MONO;
  // G.726 needs this to know its code size: 4 bits at 8000 Hz is 32 kbit/s, 3 bits is 24 kbit/s.
  impl_->context->bits_per_coded_sample = bit_depth;
  // A failed open leaves a null context, which makes each decode() return false.
  if (avcodec_open2(impl_->context, decoder, nullptr) < 0) avcodec_free_context(&impl_->context);
}

FrameDecoder::~FrameDecoder() = default;

// Appends to out. Frames must come in stream order, since the decoder carries state from one to
// the next.
bool FrameDecoder::decode(const ZELAudioFrame &frame, Pcm &out) {
  if (impl_->context == nullptr) return false;
  av_packet_unref(impl_->packet);
  // The frame is copied because libavcodec needs padding after the data, which av_new_packet
  // provides.
  if (av_new_packet(impl_->packet, static_cast<int>(frame.size)) < 0) return false;
  std::memcpy(impl_->packet->data, frame.data, frame.size);
  if (avcodec_send_packet(impl_->context, impl_->packet) < 0) return false;
  // One packet may give no frame or several, so the decoder is emptied before the next packet is
  // sent.
  while (avcodec_receive_frame(impl_->context, impl_->frame) == 0) {
    out.rate = impl_->frame->sample_rate;
    for (int i = 0; i < impl_->frame->nb_samples; ++i)
      out.samples.push_back(sample_at(*impl_->frame, i));
    av_frame_unref(impl_->frame);
  }
  return true;
}

double tone_amplitude(const std::vector<float> &samples, std::size_t from, double frequency,
                      int rate) {
  // The start is clamped because subspan beyond the end is undefined; too large a start leaves an
  // empty span.
  return ::zelaudio::test::tone_amplitude(
      std::span(samples).subspan(std::min(from, samples.size())), rate, frequency);
}

std::uint64_t now_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

}  // namespace zelaudio::mediad::test

namespace {

// Every test starts without a socket folder, also when several tests run in
// one process; the folder is on the namespace's own tmpfs.
class FreshSocketFolder : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override {
    std::error_code ignored;
    // Without the private namespace the path would name the machine's own folder, so nothing is
    // removed then.
    if (zelaudio::test::test_namespace_failure().empty())
      std::filesystem::remove_all(zelaudio::tools::kDaemonSocketDir, ignored);
  }
};

}  // namespace

// Enters the private namespace while the process is still single-threaded.
int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  zelaudio::test::enter_test_namespace();
  testing::InitGoogleTest(&argc, argv);
  // GoogleTest takes ownership of the listener and deletes it.
  testing::UnitTest::GetInstance()->listeners().Append(new FreshSocketFolder);
  return RUN_ALL_TESTS();
}

namespace zelaudio::mediad::test {

// A final line feed adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(text.substr(start, lf - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string> lines_of_file(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts lines, not occurrences: a line holding the text twice counts once.
int lines_with(const std::vector<std::string> &lines, const std::string &text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
    return line.find(text) != std::string::npos;
  }));
}

}  // namespace zelaudio::mediad::test
