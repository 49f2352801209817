// What the tests check recordings and playback with: ffprobe and ffmpeg for
// containers and decoding, a Goertzel filter for the tone, and the paths of
// the programs under test.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "tone.h"

namespace zelaudio::cli_test {

inline const std::string kCli = ZELAUDIO_CLI_PATH;
inline const std::string kRunner = MEDIAD_RUN_PATH;
// The daemon the runner starts: the one beside it.
inline const std::string kDaemonProgram =
    kRunner.substr(0, kRunner.rfind('/') + 1) + "zelaudio-mediad";
inline const std::string kFfmpeg = FFMPEG_PATH;
inline const std::string kFfprobe = FFPROBE_PATH;

// The stand-in daemon's tone in every test that records: neither its
// default frequency nor its default level, so that both are seen to come
// through.
inline constexpr double kToneHz = 660;
inline constexpr double kToneDbfs = -10;

// argv that runs the tool with `args` beside a private daemon started with
// `daemon_options` (answering at once unless told otherwise) and the tone.
std::vector<std::string> under_daemon(const std::vector<std::string> &args,
                                      const std::vector<std::string> &daemon_options = {"--fast"});

// The id of the process running `program` somewhere below the process
// `ancestor` (a runner, whose namespace numbers processes its own way),
// waiting up to 20 s for it to start; 0 when none did.
int wait_for_descendant(int ancestor, const std::string &program);

// ffprobe's flat view of the first audio stream and the format, e.g.
// "codec_name", "sample_rate", "channels", "nb_read_packets" and
// "format.duration"; the input options (such as "-f s16le") come first.
std::map<std::string, std::string> probe(const std::string &file,
                                         const std::vector<std::string> &input_options = {});

// The first two bytes of the first audio packet as the demuxer hands it
// out, in lower-case hex ("fff1" for an ADTS header).
std::string first_packet_start(const std::string &file);

// True when a WAV file's RIFF and data chunk sizes match the file's length,
// as they do once the file has been finished.
bool wav_sizes_match(const std::string &bytes);

// What is wrong with an Ogg stream's pages, read one by one from the start:
// "" when each is whole with its checksum right and the last one, and only
// it, has the end-of-stream flag.
std::string ogg_page_fault(const std::string &bytes);

// The file's first audio stream decoded to mono S16 at `rate`; the input
// options (such as "-f s16le") come before "-i".
std::vector<std::int16_t> decode(const std::string &file, int rate,
                                 const std::vector<std::string> &input_options = {});

using test::tone_amplitude;
using test::tone_phase;

// Root-mean-square level, full scale 1.0.
double rms(std::span<const std::int16_t> samples);

// A canonical 16-bit PCM WAV file.
void write_wav(const std::string &path, int rate, int channels,
               std::span<const std::int16_t> samples);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

using ::zelaudio::test::TempFolder;

}  // namespace zelaudio::cli_test
