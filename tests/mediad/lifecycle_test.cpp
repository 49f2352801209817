// The daemon's life: the socket file it makes and removes, what it does
// with a file already at its path, how it stops, and how it reports bad
// options and inputs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zelaudio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>

#include "daemon_fixture.h"
#include "options.h"
#include "temp_folder.h"

namespace zelaudio::mediad::test {
namespace {

namespace fs = std::filesystem;

// Runs real daemon processes and judges them by what they leave behind: the socket file, the exit
// status and the printed lines. Tests of a serving daemon hold a Daemon object and reach it
// through the library, while refusals and --help use run_daemon_to_end. The expected status is 0
// for a clean stop or --help, 1 for a bad option or input, and 2 when the socket path is taken.
// This helper gives 0 for a path that is missing or is no socket, a mode that no test expects.
mode_t socket_mode(const char *path) {
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  // The mask keeps the setuid, setgid and sticky bits as well, so one set by mistake fails the
  // comparison.
  return st.st_mode & 07777;
}

struct ModeCase {
  std::vector<std::string> options;
  mode_t mode;
};

class SocketModeTest : public testing::TestWithParam<ModeCase> {};

// The mode must match exactly. If it were left to a umask of 022, for example, the default 0666
// would come out as 0644 and fail here.
TEST_P(SocketModeTest, SocketFileHasTheConfiguredMode) {
  ZELAUDIO_NEED_NAMESPACE();
  ASSERT_FALSE(fs::exists(tools::kDaemonSocketDir));  // the daemon makes its folder
  Daemon daemon(GetParam().options);
  ASSERT_TRUE(daemon.ready());
  EXPECT_EQ(socket_mode(kSocketPath), GetParam().mode);
}

// The last case has no leading zero and must still be read as octal; 640 taken as decimal would be
// 01200.
INSTANTIATE_TEST_SUITE_P(Modes, SocketModeTest,
                         testing::Values(ModeCase{{}, 0666}, ModeCase{{"--socket-mode=0600"}, 0600},
                                         ModeCase{{"--socket-mode=640"}, 0640}));

// A socket file left by a daemon that is gone.
void leave_stale_socket() {
  // Closing a bound Unix socket does not remove its file. The path therefore stays, with nothing
  // listening behind it, just as after a daemon that was killed.
  fs::create_directories(tools::kDaemonSocketDir);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kSocketPath);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
  close(fd);
}

TEST(SocketFile, AStaleSocketIsReplaced) {
  ZELAUDIO_NEED_NAMESPACE();
  leave_stale_socket();
  Daemon daemon({"--fast"});
  ASSERT_TRUE(daemon.ready());
  // An open that succeeds shows that the path now leads to the new daemon and not to the dead
  // socket.
  EXPECT_NE(adopt(zel_audio_open_g711_stream(1, nullptr)), nullptr);
}

// The order matters: the second daemon has ended before the last open, so that open also shows
// that its exit did not remove or replace the first one's socket file.
TEST(SocketFile, ASecondDaemonLeavesTheFirstAlone) {
  ZELAUDIO_NEED_NAMESPACE();
  Daemon first({"--fast"});
  ASSERT_TRUE(first.ready());
  const Finished second = run_daemon_to_end({"--fast"});
  EXPECT_EQ(second.status, 2);
  ASSERT_EQ(lines_of(second.output).size(), 1u) << second.output;
  EXPECT_NE(second.output.find("another daemon answers"), std::string::npos) << second.output;
  EXPECT_NE(adopt(zel_audio_open_g711_stream(1, nullptr)), nullptr);
}

TEST(SocketFile, AFileThatIsNoSocketIsLeftAlone) {
  ZELAUDIO_NEED_NAMESPACE();
  fs::create_directories(tools::kDaemonSocketDir);
  std::ofstream(kSocketPath) << "not a socket";
  const Finished run = run_daemon_to_end({});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(lines_of(run.output).size(), 1u) << run.output;
  // Fails both when the daemon deleted the file and when it put a socket in its place.
  EXPECT_TRUE(fs::is_regular_file(kSocketPath));
}

class StopSignalTest : public testing::TestWithParam<int> {};

TEST_P(StopSignalTest, StopsCleanlyWithStreamsOpen) {
  ZELAUDIO_NEED_NAMESPACE();
  Daemon daemon({});  // real time: a client may be waiting for its frame
  ASSERT_TRUE(daemon.ready());
  StreamPtr stream = adopt(zel_audio_open_aac_stream(0, 0, 1, ZEL_AUDIO_CHANNEL_MONO, nullptr));
  ASSERT_NE(stream, nullptr);
  // A frame has to come first, so that the signal meets a stream that is already running.
  ASSERT_NE(pull(stream.get()), nullptr);
  // The tested signal goes out before stop(), which then gives the exit status. If the signal's
  // default action ended the daemon, the status would not be 0 and the socket file would remain.
  kill(daemon.pid(), GetParam());
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_FALSE(fs::exists(kSocketPath)) << "the socket file was left behind";
  // The client's stream outlives the daemon; a pull on it must fail and not wait forever.
  EXPECT_EQ(pull(stream.get()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP));

class IgnoredSignalTest : public testing::TestWithParam<int> {};

// The user signals mean nothing to the daemon: its streams go on.
TEST_P(IgnoredSignalTest, LeavesTheDaemonServing) {
  ZELAUDIO_NEED_NAMESPACE();
  Daemon daemon({"--fast"});
  ASSERT_TRUE(daemon.ready());
  StreamPtr stream = adopt(zel_audio_open_g711_stream(1, nullptr));
  ASSERT_NE(stream, nullptr);
  // The default action of both user signals is to end the process, so the daemon has to ignore or
  // handle them for the 20 pulls below to succeed.
  kill(daemon.pid(), GetParam());
  for (int i = 0; i < 20; ++i) ASSERT_NE(pull(stream.get()), nullptr) << "frame " << i;
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_FALSE(fs::exists(kSocketPath));
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredSignalTest, testing::Values(SIGUSR1, SIGUSR2));

// A row gives either options that are wrong in themselves or, with `input_file`, a file for the
// test to create and pass as the input.
struct BadStart {
  const char *name;
  std::vector<std::string> options;
  // What the one line says after the program's name; "{input}" stands for
  // the input file's path.
  std::string says;
  // When set, a file of the test's own with this name and content is the
  // daemon's input.
  const char *input_file = nullptr;
  const char *input_content = "";
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it, the struct would appear as raw bytes. It has to stay in the namespace of BadStart.
void PrintTo(const BadStart &c, std::ostream *os) {
  *os << c.name;
}

// Option errors point to --help; an input that cannot be read is an error.
std::string option_error(const std::string &says) {
  // The program's name is added here and in input_error, so a row's `says` is the whole line that
  // the test compares.
  return "zelaudio-mediad: " + says + " (see --help)";
}

std::string input_error(const std::string &says) {
  return "zelaudio-mediad: error: " + says;
}

class BadStartTest : public testing::TestWithParam<BadStart> {};

TEST_P(BadStartTest, OneLineThatSaysWhyAndANonZeroExit) {
  ZELAUDIO_NEED_NAMESPACE();
  const ::zelaudio::test::TempFolder folder;
  std::vector<std::string> options = GetParam().options;
  std::string says = GetParam().says;
  // The file's path is known only once the temporary folder exists, so such a row cannot carry its
  // --input option or the finished message.
  if (GetParam().input_file != nullptr) {
    const std::string input = folder / GetParam().input_file;
    std::ofstream(input) << GetParam().input_content;
    options.push_back("--input=file:" + input);
    // 7 is the length of "{input}". A row with an input file must have the placeholder in `says`,
    // because replace() throws when find() gives npos.
    says.replace(says.find("{input}"), 7, input);
  }
  const Finished run = run_daemon_to_end(options);
  EXPECT_EQ(run.status, 1);
  const auto lines = lines_of(run.output);
  ASSERT_EQ(lines.size(), 1u) << run.output;
  EXPECT_EQ(lines[0], says);
  // A failed start must leave no socket file, which the next daemon would find at its path.
  EXPECT_FALSE(fs::exists(kSocketPath));
}

// Many rows sit just outside a limit: a period of 0 where 1 is the least, or a short
// acknowledgement of 16 bytes, which would be a whole one. Of the modes, 999 has no octal digits,
// while 4777 and 1777 are octal but go beyond 0777. The file rows quote the system's and FFmpeg's
// own error texts, so they depend on that wording.
INSTANTIATE_TEST_SUITE_P(
    Options, BadStartTest,
    testing::Values(
        BadStart{"unknown_option", {"--bogus"}, option_error("Unknown option --bogus")},
        BadStart{"stray_argument", {"serve"}, option_error("unexpected argument \"serve\"")},
        BadStart{"period_zero",
                 {"--period-ms=0"},
                 option_error("--period-ms takes a whole number from 1 to 1000, not \"0\"")},
        BadStart{"period_not_a_number",
                 {"--period-ms=long"},
                 option_error("--period-ms takes a whole number from 1 to 1000, not \"long\"")},
        BadStart{"bad_mode",
                 {"--socket-mode=999"},
                 option_error("--socket-mode takes permission bits, 0 to 0777 in octal, not "
                              "\"999\"")},
        BadStart{"setuid_mode",
                 {"--socket-mode=4777"},
                 option_error("--socket-mode takes permission bits, 0 to 0777 in octal, not "
                              "\"4777\"")},
        BadStart{"sticky_mode",
                 {"--socket-mode=1777"},
                 option_error("--socket-mode takes permission bits, 0 to 0777 in octal, not "
                              "\"1777\"")},
        BadStart{"idle_timeout_negative",
                 {"--idle-timeout=-1"},
                 option_error("--idle-timeout takes a whole number from 0 to 86400, not \"-1\"")},
        BadStart{"per_user_zero",
                 {"--max-clients-per-user=0"},
                 option_error("--max-clients-per-user takes a whole number from 1 to 1000000, "
                              "not \"0\"")},
        BadStart{"short_ack_whole",
                 {"--fault-short-ack=16"},
                 option_error("--fault-short-ack takes a whole number from 0 to 15, not \"16\"")},
        BadStart{"bad_level",
                 {"--log-level=loud"},
                 option_error("--log-level takes error, warning, info or debug, not \"loud\"")},
        BadStart{"bad_law", {"--g711-law=b"}, option_error("--g711-law takes mu or a, not \"b\"")},
        BadStart{"bad_tone",
                 {"--tone-frequency=-5"},
                 option_error("--tone-frequency must be above 0 and at most 24000 Hz")},
        BadStart{"loud_tone",
                 {"--tone-level=3"},
                 option_error("--tone-level must be between -120 and 0 dBFS")},
        BadStart{"bad_stall",
                 {"--fault-stall=forever"},
                 option_error("--fault-stall takes open or pull, not \"forever\"")},
        BadStart{"bad_input_kind",
                 {"--input=microphone"},
                 option_error("--input takes tone, file:PATH or alsa:DEVICE, not "
                              "\"microphone\"")},
        BadStart{"missing_file",
                 {"--input=file:/nonexistent/tone.wav"},
                 input_error("cannot open /nonexistent/tone.wav: No such file or directory")},
        BadStart{"text_file",
                 {},
                 input_error("cannot open {input}: Invalid data found when processing input"),
                 "not-audio.txt",
                 "plain text, not audio\n"},
        BadStart{"empty_file",
                 {},
                 input_error("cannot open {input}: Invalid data found when processing input"),
                 "empty.wav"}),
    [](const auto &info) { return std::string(info.param.name); });

// The help text of each option, as --help renders it: "  --name=VALUE  text",
// the text going on in the lines below that begin with spaces.
std::map<std::string, std::string> help_lines(const std::string &help) {
  std::map<std::string, std::string> lines;
  // Points at the text that a continuation line adds to, or is null when there is none. It stays
  // valid while options are added, since a std::map does not move its elements.
  std::string *text_of_last = nullptr;
  for (const std::string &line : lines_of(help)) {
    const auto start = line.find_first_not_of(' ');
    // A blank line or one that starts at the margin, such as a heading, ends the option before it.
    if (start == std::string::npos || start == 0) {
      text_of_last = nullptr;
      continue;
    }
    if (line.compare(start, 1, "-") != 0) {
      if (text_of_last != nullptr) *text_of_last += " " + line.substr(start);
      continue;
    }
    // Reset before the check for "--", so that the continuation lines of a short option are
    // dropped and not added to the option above it.
    text_of_last = nullptr;
    if (line.compare(start, 2, "--") != 0) continue;
    // In "  --period-ms=N  Frame length" the name runs from column 2 to the "=" at 13, and the
    // text starts at 17, after the first space that follows the value. When the line ends with the
    // option itself, `text` is npos and the description comes from the lines below.
    const auto name_end = line.find_first_of(" =", start);
    const auto text = line.find_first_not_of(' ', line.find(' ', start));
    text_of_last = &lines[line.substr(start, name_end - start)];
    *text_of_last = text == std::string::npos ? "" : line.substr(text);
  }
  return lines;
}

// `format` must fit the type of `value`. A result longer than 31 characters is cut, which is ample
// for the numbers printed here: 0666 as "%04o" gives "0666", and "%g" leaves out trailing zeros.
template <typename Value>
std::string printed(const char *format, Value value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Each option's line names what it does, and an option with a value says
// what it is when not given, as the daemon takes it; all of it reads in an
// 80-column terminal.
TEST(Help, DocumentsEveryOptionAndItsDefault) {
  // Needs no private namespace, as --help ends without serving.
  const Finished run = run_daemon_to_end({"--help"});
  EXPECT_EQ(run.status, 0);
  // Counts characters and not bytes, so a character of several bytes in UTF-8 takes one column.
  for (const std::string &line : lines_of(run.output))
    EXPECT_LE(g_utf8_strlen(line.c_str(), -1), 80) << line;
  const auto lines = help_lines(run.output);
  const Options defaults;
  // Numbers are printed from Options, so a changed default fails here until the help says the
  // same. The --idle-timeout text stops at the semicolon because its help goes on inside the
  // parentheses, and --max-clients-per-user is given in words because its default depends on
  // another option.
  const std::map<std::string, std::string> kDefaultText{
      {"--socket", "(default " + defaults.socket_path + ")"},
      {"--socket-mode", "(default " + printed("%04o", defaults.socket_mode) + ")"},
      {"--input", "tone (default)"},
      {"--tone-frequency", "(default " + printed("%g", defaults.tone_frequency) + ")"},
      {"--tone-level", "(default " + printed("%g", defaults.tone_level_dbfs) + ")"},
      {"--g711-law", "mu (default)"},
      {"--period-ms", "(default " + std::to_string(defaults.period_ms) + ")"},
      {"--max-clients", "(default " + std::to_string(defaults.max_clients) + ")"},
      {"--max-clients-per-user", "(default a quarter of --max-clients, at least 1)"},
      {"--idle-timeout", "(default " + std::to_string(defaults.idle_timeout_s) + ";"},
      {"--log-level", "warning (default)"},
      {"--fault-stall", "open (default)"},
  };
  // The map spells these three defaults out as words; the checks tie those words to the values in
  // Options.
  EXPECT_EQ(defaults.input, InputKind::tone);
  EXPECT_FALSE(defaults.g711_alaw);
  EXPECT_EQ(defaults.log_level, LogLevel::warning);
  // A name ending in "=" takes a value. The loop works on a copy because the "=" is cut off to
  // match the keys of help_lines. An option added to option_names() fails this test until --help
  // describes it.
  for (std::string option : option_names()) {
    const bool takes_value = option.ends_with('=');
    if (takes_value) option.pop_back();
    const auto line = lines.find(option);
    ASSERT_NE(line, lines.end()) << option << " is not in --help:\n" << run.output;
    // A description: words, not just a value name.
    EXPECT_GE(std::count(line->second.begin(), line->second.end(), ' '), 2)
        << option << ": \"" << line->second << "\"";
    const auto text = kDefaultText.find(option);
    // Every option with a value has a default, except the faults, which are
    // off until given.
    if (takes_value && !option.starts_with("--fault-")) {
      EXPECT_NE(text, kDefaultText.end()) << option << " needs its default in this test";
    }
    // Also covers --fault-stall, which the rule above does not require to have a default but which
    // has one in the map.
    if (text != kDefaultText.end()) {
      EXPECT_NE(line->second.find(text->second), std::string::npos)
          << option << ": \"" << line->second << "\" does not say \"" << text->second << "\"";
    }
  }
}

}  // namespace
}  // namespace zelaudio::mediad::test
