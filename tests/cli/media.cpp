/*
 * Runs the programs the command-line tests depend on, reads back what they say and checks file
 * bytes directly. under_daemon only builds an argument list, while probe, first_packet_start and
 * decode run ffprobe or ffmpeg and parse standard output. probe and decode throw when the tool
 * fails; the WAV and Ogg checks take bytes already in memory and answer with their return value.
 * wait_for_descendant takes a new snapshot of /proc on each try, so it copes with processes that
 * come and go. Nothing is kept between calls.
 */
#include "media.h"

#include <glib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process.h"

namespace zelaudio::cli_test {

std::vector<std::string> under_daemon(const std::vector<std::string> &args,
                                      const std::vector<std::string> &daemon_options) {
  // Options before -- go to the runner, the rest is the tool's command line: --fast
  // --tone-frequency=660 --tone-level=-10 -- and then kCli with args. The int casts keep
  // std::to_string from writing 660.000000.
  std::vector<std::string> argv{kRunner};
  argv.insert(argv.end(), daemon_options.begin(), daemon_options.end());
  argv.push_back("--tone-frequency=" + std::to_string(static_cast<int>(kToneHz)));
  argv.push_back("--tone-level=" + std::to_string(static_cast<int>(kToneDbfs)));
  argv.insert(argv.end(), {"--", kCli});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

namespace {

// The parent of each process, from /proc.
std::map<int, int> parents() {
  std::map<int, int> result;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // The name in parentheses may itself hold spaces or a closing parenthesis, so the fields are
    // counted from the last one: 42 (a) b) S 7 gives state S and parent 7. A process that ended
    // since the listing reads as empty and is skipped.
    const auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(end_of_name + 1));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    result[std::stoi(name)] = parent;
  }
  return result;
}

bool descends_from(int pid, int ancestor, const std::map<int, int> &parent_of) {
  // Climbs one parent at a time, so a process is not its own descendant. The limit of 64 steps
  // ends the walk should a snapshot taken while processes change contain a loop.
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    const auto found = parent_of.find(pid);
    if (found == parent_of.end()) return false;
    pid = found->second;
    if (pid == ancestor) return true;
  }
  return false;
}

// Whether a process runs `wanted`: as its exe, or through an interpreter of
// binfmt_misc (qemu-user in a cross build), which is then the exe and gets
// the program as its first argument.
bool runs(int pid, const std::filesystem::path &wanted) {
  namespace fs = std::filesystem;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  const auto exe = fs::read_symlink(proc + "/exe", error);
  if (error) return false;
  if (exe == wanted) return true;
  std::ifstream cmdline(proc + "/cmdline");
  std::string argv0, argv1;
  std::getline(cmdline, argv0, '\0');
  std::getline(cmdline, argv1, '\0');
  return !argv0.empty() && !argv1.empty() && fs::canonical(argv0, error) == exe &&
         fs::canonical(argv1, error) == wanted;
}

}  // namespace

int wait_for_descendant(int ancestor, const std::string &program) {
  std::error_code error;
  const auto wanted = std::filesystem::canonical(program, error);
  // 1000 waits of 20 ms make the 20 s; scanning /proc comes on top. With several matches the
  // lowest pid wins, as the map is sorted.
  for (int tries = 0; tries < 1000; ++tries) {
    const auto parent_of = parents();
    for (const auto &[pid, parent] : parent_of) {
      if (runs(pid, wanted) && descends_from(pid, ancestor, parent_of)) return pid;
    }
    g_usleep(20000);
  }
  return 0;
}

std::map<std::string, std::string> probe(const std::string &file,
                                         const std::vector<std::string> &input_options) {
  std::vector<std::string> argv{kFfprobe, "-v", "error"};
  argv.insert(argv.end(), input_options.begin(), input_options.end());
  argv.insert(argv.end(),
              {"-select_streams", "a:0", "-count_packets", "-show_entries",
               "stream=codec_name,sample_rate,channels,bit_rate,nb_read_packets:format=duration",
               "-of", "flat", file});
  const Outcome result = run(argv);
  if (result.status != 0) throw std::runtime_error("ffprobe " + file + ": " + result.err);
  std::map<std::string, std::string> fields;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    // The prefix is 17 characters long: streams.stream.0.codec_name becomes codec_name, while
    // format.duration stays whole.
    if (key.starts_with("streams.stream.0.")) key = key.substr(17);
    fields[key] = value;
  }
  return fields;
}

std::string first_packet_start(const std::string &file) {
  const Outcome result =
      run({kFfprobe, "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=data",
           "-show_data", "-read_intervals", "%+#1", "-of", "compact", file});
  const std::string marker = "00000000: ";
  const auto at = result.out.find(marker);
  // The marker is the offset that starts the hex dump, and the four digits after it are two bytes.
  // Without a packet there is no dump and the result is empty.
  return at == std::string::npos ? std::string() : result.out.substr(at + marker.size(), 4);
}

namespace {

std::uint32_t le32(const std::string &bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

}  // namespace

namespace {

// Ogg's CRC-32: polynomial 0x04c11db7, not reflected, starting at 0, over
// the page with its checksum field zeroed.
std::uint32_t ogg_crc(std::string page) {
  page.replace(22, 4, 4, '\0');
  std::uint32_t crc = 0;
  for (const char c : page) {
    // Each byte enters at the top because the CRC is not reflected. A lone byte of 1 is shifted up
    // to 0x80000000 in seven steps, and the eighth drops that bit and leaves 0x04c11db7.
    crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

std::uint32_t le32_at(const std::string &bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::string ogg_page_fault(const std::string &bytes) {
  constexpr unsigned char kEndOfStream = 0x04;
  std::size_t at = 0;
  int page = 0;
  bool ended = false;
  for (; at < bytes.size(); ++page) {
    const std::string where = "page " + std::to_string(page) + " at byte " + std::to_string(at);
    if (ended) return "a page follows the one that ends the stream: " + where;
    if (bytes.size() - at < 27 || bytes.compare(at, 4, "OggS") != 0) return "no page: " + where;
    const std::size_t segments = static_cast<unsigned char>(bytes[at + 26]);
    if (bytes.size() - at < 27 + segments) return "cut short: " + where;
    // The header has 27 bytes, then one length byte per segment, and those lengths add up to the
    // body. Two segments of 255 and 10 make 27 + 2 + 265 = 294 bytes.
    std::size_t size = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i)
      size += static_cast<unsigned char>(bytes[at + 27 + i]);
    if (bytes.size() - at < size) return "cut short: " + where;
    const std::string whole = bytes.substr(at, size);
    if (ogg_crc(whole) != le32_at(whole, 22)) return "wrong checksum: " + where;
    ended = (static_cast<unsigned char>(whole[5]) & kEndOfStream) != 0;
    at += size;
  }
  if (page == 0) return "no pages";
  return ended ? "" : "the last page (" + std::to_string(page - 1) + ") does not end the stream";
}

bool wav_sizes_match(const std::string &bytes) {
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return false;
  // The RIFF size leaves out its own 8-byte header: with 2000 data bytes from write_wav the file
  // has 2044 bytes and says 2036.
  if (le32(bytes, 4) != bytes.size() - 8) return false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = le32(bytes, at + 4);
    if (bytes.compare(at, 4, "data") == 0) return at + 8 + size == bytes.size();
    // Chunks are padded to an even length, so one of 5 bytes takes 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return false;
}

std::vector<std::int16_t> decode(const std::string &file, int rate,
                                 const std::vector<std::string> &input_options) {
  std::vector<std::string> argv{kFfmpeg, "-v", "error"};
  argv.insert(argv.end(), input_options.begin(), input_options.end());
  argv.insert(argv.end(),
              {"-i", file, "-f", "s16le", "-ac", "1", "-ar", std::to_string(rate), "-"});
  const Outcome result = run(argv);
  if (result.status != 0) throw std::runtime_error("ffmpeg " + file + ": " + result.err);
  std::vector<std::int16_t> samples(result.out.size() / 2);
  // The plain copy relies on a little-endian host, since the output is s16le.
  std::memcpy(samples.data(), result.out.data(), samples.size() * 2);
  return samples;
}

double rms(std::span<const std::int16_t> samples) {
  double sum = 0;
  for (const std::int16_t sample : samples) sum += (sample / 32768.0) * (sample / 32768.0);
  return samples.empty() ? 0 : std::sqrt(sum / samples.size());
}

namespace {

void put(std::string &out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

void write_wav(const std::string &path, int rate, int channels,
               std::span<const std::int16_t> samples) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  const auto block = static_cast<std::uint32_t>(2 * channels);
  std::string file = "RIFF";
  // 36 is WAVE (4), the fmt chunk (8 + 16) and the data chunk's header (8).
  put(file, 36 + data_bytes, 4);
  file += "WAVEfmt ";
  put(file, 16, 4);
  put(file, 1, 2);  // PCM
  put(file, static_cast<std::uint32_t>(channels), 2);
  put(file, static_cast<std::uint32_t>(rate), 4);
  // Bytes per second: 48000 Hz stereo has blocks of 4 bytes, so 192000.
  put(file, static_cast<std::uint32_t>(rate) * block, 4);
  put(file, block, 2);
  put(file, 16, 2);
  file += "data";
  put(file, data_bytes, 4);
  file.append(reinterpret_cast<const char *>(samples.data()), data_bytes);
  write_file(path, file);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as empty, which parents relies on for processes that have gone.
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream failed, so this one check covers both opening and
  // writing.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace zelaudio::cli_test
