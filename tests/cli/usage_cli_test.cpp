// The tool's command line: help and version, and every kind of failure with
// its one-line message and exit status (2 for a bad command line, 1 else).
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "media.h"
#include "process.h"

namespace zelaudio::cli_test {
namespace {

// Runs the tool with one argument list after another and compares its exit status, standard output
// and standard error with tables of expected text. Help requests are run directly and must leave
// standard error empty. Failures are run in a fresh folder, directly or under a daemon, and must
// print nothing on standard output. The last test goes through a shell, so that a pseudo-terminal
// can be the tool's standard input or output.
struct HelpCase {
  std::vector<std::string> args;
  // Only a prefix is compared, so the rest of a help text can change without touching the table.
  // The version entry includes the newline, which pins the end of the version number.
  const char *begins;
};

TEST(Usage, HelpAndVersionGoToStandardOutput) {
  const HelpCase cases[] = {
      {{"--help"}, "Usage: zelaudio COMMAND"},
      {{"caps", "--help"}, "Usage: zelaudio caps"},
      {{"record", "--help"}, "Usage: zelaudio record"},
      {{"play", "-h"}, "Usage: zelaudio play"},
      {{"--version"}, ZELAUDIO_VERSION "\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{kCli};
    // The arguments are appended after the program's own path, which takes the place of argv[0].
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome result = run(argv);
    // The first argument labels a failed check, so a case needs at least one argument.
    EXPECT_EQ(result.status, 0) << c.args[0];
    EXPECT_TRUE(result.out.starts_with(c.begins)) << result.out;
    EXPECT_EQ(result.err, "");
    // Readable in an 80-column terminal.
    std::istringstream lines(result.out);
    // getline drops the newline, so a line of exactly 80 characters passes. The size is in bytes:
    // a character that takes two bytes in UTF-8 counts twice.
    for (std::string text; std::getline(lines, text);) EXPECT_LE(text.size(), 80u) << text;
  }
}

struct FailureCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> daemon;  // options of a daemon to run beside; none without
  int status;
  const char *message;  // the whole of standard error; '*' matches any text in a line
};

// An empty list is the mark for "no daemon", so a case that wants one has to pass at least one
// option, as kDaemon does. Both lists stand above the table because it copies them while it is
// initialized, and objects in one source file are initialized from top to bottom.
const std::vector<std::string> kNoDaemon;
const std::vector<std::string> kDaemon{"--fast"};

// Cases with status 2 and kNoDaemon must be refused with no daemon running, while the "unoffered"
// ones need one to ask. The text of no_daemon is the only one of two lines. In control_characters
// the newline in the option comes back as a backslash and an "n", so the message still takes one
// line.
const FailureCase kFailureCases[] = {
    {"no_command", {}, kNoDaemon, 2, "zelaudio: no command given (see 'zelaudio --help')"},
    {"unknown_command",
     {"mix"},
     kNoDaemon,
     2,
     "zelaudio: unknown command 'mix' (see 'zelaudio --help')"},
    {"unknown_option",
     {"record", "--loud", "a.wav"},
     kNoDaemon,
     2,
     "zelaudio: unknown option '--loud' (see 'zelaudio record --help')"},
    {"unknown_codec",
     {"record", "--codec", "mp3", "a.mka"},
     kNoDaemon,
     2,
     "zelaudio: unknown codec 'mp3': use raw, g711, g726, aac or opus (see 'zelaudio record "
     "--help')"},
    {"not_a_number",
     {"record", "--rate", "fast", "a.wav"},
     kNoDaemon,
     2,
     "zelaudio: invalid value 'fast' for --rate (see 'zelaudio record --help')"},
    {"negative_duration",
     {"record", "--duration=-1", "a.wav"},
     kNoDaemon,
     2,
     "zelaudio: invalid value '-1' for --duration (see 'zelaudio record --help')"},
    {"value_missing",
     {"record", "a.wav", "--frames"},
     kNoDaemon,
     2,
     "zelaudio: option '--frames' needs a value (see 'zelaudio record --help')"},
    {"two_limits",
     {"record", "--frames", "3", "--duration", "1", "a.wav"},
     kNoDaemon,
     2,
     "zelaudio: give --duration or --frames, not both (see 'zelaudio record --help')"},
    {"unknown_container",
     {"record", "a.mp3"},
     kNoDaemon,
     2,
     "zelaudio: cannot tell the container*"},
    {"codec_container",
     {"record", "--codec", "opus", "a.wav"},
     kNoDaemon,
     2,
     "zelaudio: a WAV file cannot hold opus; use .mka (see 'zelaudio record --help')"},
    {"codec_ogg",
     {"record", "--codec", "raw", "a.opus"},
     kNoDaemon,
     2,
     "zelaudio: an Ogg file cannot hold raw; use .mka (see 'zelaudio record --help')"},
    {"codec_adts",
     {"record", "--codec", "g711", "a.aac"},
     kNoDaemon,
     2,
     "zelaudio: an ADTS file cannot hold g711; use .mka (see 'zelaudio record --help')"},
    // The container was given, so its name is what to change.
    {"codec_given_container",
     {"record", "--container", "adts", "--codec", "opus", "a.mka"},
     kNoDaemon,
     2,
     "zelaudio: an ADTS file cannot hold opus; use --container mka (see 'zelaudio record "
     "--help')"},
    {"fixed_bitrate",
     {"record", "--codec", "g711", "--bitrate", "64000", "a.wav"},
     kNoDaemon,
     2,
     "zelaudio: g711 has a fixed bit rate; drop --bitrate (see 'zelaudio record --help')"},
    {"no_output",
     {"record"},
     kNoDaemon,
     2,
     "zelaudio: missing OUTPUT (see 'zelaudio record --help')"},
    {"caps_operand",
     {"caps", "all"},
     kNoDaemon,
     2,
     "zelaudio: unexpected operand 'all' (see 'zelaudio caps --help')"},
    {"no_input", {"play"}, kNoDaemon, 2, "zelaudio: missing INPUT (see 'zelaudio play --help')"},
    {"refused_open",
     {"record", "a.wav"},
     {"--fault-refuse"},
     1,
     "zelaudio: Audio stream could not be setup"},
    // What the device does not offer is refused before any stream is
    // opened, with what it offers, from the library's capability queries.
    {"unoffered_bitrate",
     {"record", "--codec", "aac", "--bitrate", "8000", "a.mka"},
     kDaemon,
     2,
     "zelaudio: aac at 48000 Hz does not offer 8000 bit/s; the device offers 32000, 48000, "
     "64000 and 128000 bit/s (see 'zelaudio record --help')"},
    {"unoffered_rate",
     {"record", "--rate", "44100", "a.aac"},
     kDaemon,
     2,
     "zelaudio: aac does not offer 44100 Hz; the device offers 8000, 16000, 32000 and 48000 Hz "
     "(see 'zelaudio record --help')"},
    {"unoffered_rate_bitrate",
     {"record", "--codec", "opus", "--rate", "16000", "--bitrate", "128000", "a.opus"},
     kDaemon,
     2,
     "zelaudio: opus at 16000 Hz does not offer 128000 bit/s; the device offers 12000, 16000, "
     "24000, 32000, 48000 and 64000 bit/s (see 'zelaudio record --help')"},
    {"unoffered_g726_bitrate",
     {"record", "--codec", "g726", "--bitrate", "16000", "a.wav"},
     kDaemon,
     2,
     "zelaudio: g726 at 8000 Hz does not offer 16000 bit/s; the device offers 24000 and 32000 "
     "bit/s (see 'zelaudio record --help')"},
    {"unoffered_source",
     {"record", "--source", "2", "a.wav"},
     kDaemon,
     2,
     "zelaudio: the device has no source 2; it offers source 1 (see 'zelaudio record --help')"},
    {"unoffered_stereo",
     {"record", "--stereo", "a.opus"},
     kDaemon,
     2,
     "zelaudio: source 1 offers mono only; drop --stereo (see 'zelaudio record --help')"},
    {"no_daemon",
     {"record", "a.wav"},
     kNoDaemon,
     1,
     "zelaudio: Audio stream could not be setup\n"
     "zelaudio: no media daemon answers at /var/run/kestrel/mdpsock (off the device, run the "
     "command under zelaudio-mediad-run)"},
    {"g711_law_elsewhere",
     {"record", "--g711-law", "a", "a.wav"},
     kNoDaemon,
     2,
     "zelaudio: raw has no companding law; drop --g711-law (see 'zelaudio record --help')"},
    {"unknown_container_kind",
     {"record", "--container", "mp4", "a.wav"},
     kNoDaemon,
     2,
     "zelaudio: unknown container 'mp4': use wav, adts, ogg, mka or bare (see 'zelaudio record "
     "--help')"},
    {"control_characters",
     {"record", "--lo\nud\x1b[2J", "a.wav"},
     kNoDaemon,
     2,
     "zelaudio: unknown option '--lo\\nud\\x1b[2J' (see 'zelaudio record --help')"},
    // U+009B, a terminal's one-byte CSI, in UTF-8; other UTF-8 stays as it is.
    {"c1_control_characters",
     {"record",
      "--\xc3\xa9t\xc3\xa9\xc2\x9b"
      "2J",
      "a.wav"},
     kNoDaemon,
     2,
     "zelaudio: unknown option '--\xc3\xa9t\xc3\xa9\\xc2\\x9b2J' (see 'zelaudio record --help')"},
    {"missing_input",
     {"play", "missing.wav"},
     kNoDaemon,
     1,
     "zelaudio: cannot open missing.wav: No such file or directory"},
    {"absent_sink",
     {"play", "--sink", "7", "in.wav"},
     kNoDaemon,
     1,
     "zelaudio: Playback open error: * (device plug:audiosink7)"},
};

class FailureTest : public testing::TestWithParam<FailureCase> {};

// A message without '*' is compared whole, final newline included; one with '*' is matched as a
// pattern against the first line, and that line must then be the only one.
TEST_P(FailureTest, SaysWhyOnOneLine) {
  const FailureCase &c = GetParam();
  // The cases name their files without a folder. This folder is handed to run(), so the recordings
  // looked for at the end are the ones a case would have left here.
  const TempFolder dir;
  // 800 zero samples, a tenth of a second at 8000 Hz. The absent_sink case plays this file, so its
  // error comes from the sink and not from a missing input.
  write_wav(dir / "in.wav", 8000, 1, std::vector<std::int16_t>(800));
  std::vector<std::string> argv;
  if (c.daemon.empty()) {
    argv.push_back(kCli);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
  } else {
    argv = under_daemon(c.args, c.daemon);
  }
  // Only the stock configuration: no sinks at all.
  const Outcome result = run(argv, {{"ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf"}}, dir.path());
  EXPECT_EQ(result.status, c.status);
  const std::string expected = c.message;
  if (expected.find('*') != std::string::npos) {
    // Without a newline, find() gives npos and substr() takes the whole text, so the match below
    // still has something to work on.
    const std::string line = result.err.substr(0, result.err.find('\n'));
    // The pattern has to cover the line from end to end, which is why the text for
    // unknown_container closes with '*'. A '?' in such a text would be a wildcard too, for any one
    // character.
    EXPECT_TRUE(g_pattern_match_simple(expected.c_str(), line.c_str())) << result.err;
    // The first newline must also be the last character. With empty standard error both sides wrap
    // to the same value and this check passes; the pattern match above is what fails then.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
  } else {
    EXPECT_EQ(result.err, expected + "\n");
  }
  EXPECT_EQ(result.out, "");
  // access() returns 0 for a file that exists, so anything else means that no recording was left
  // behind.
  EXPECT_NE(access((dir / "a.wav").c_str(), F_OK), 0) << "no file for a failed recording";
  EXPECT_NE(access((dir / "a.mka").c_str(), F_OK), 0) << "no file for a failed recording";
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto &info) { return std::string(info.param.name); });

// "-" on a terminal would write audio over the screen or wait for keys: a
// bad command line, said at once.
TEST(Usage, StandardStreamOnATerminalIsRefused) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  // Until it is unlocked the other side of the pair cannot be opened, and the shell's redirection
  // would fail before the tool starts.
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname() returns a pointer to static storage, so the path is copied into a string at once.
  const std::string terminal = ptsname(master);
  const struct {
    // Ends in the redirection operator; the terminal's path is put right after it.
    const char *command;
    const char *message;
  } cases[] = {
      {"record - >",
       "zelaudio: standard output is a terminal: redirect it, or name a file (see "
       "'zelaudio record --help')\n"},
      {"play - <",
       "zelaudio: standard input is a terminal: pipe a file in, or name one (see "
       "'zelaudio play --help')\n"},
  };
  for (const auto &c : cases) {
    // With a terminal at /dev/pts/5 the first case runs "record - >'/dev/pts/5'" after the tool's
    // quoted path. Because of exec the tool replaces the shell, so the status is its own. The
    // single quotes keep spaces in either path from splitting it.
    const Outcome result =
        run({"/bin/sh", "-c", "exec '" + kCli + "' " + c.command + "'" + terminal + "'"});
    EXPECT_EQ(result.status, 2) << c.command;
    // These messages carry their newline in the table, unlike those of kFailureCases, where the
    // test adds it.
    EXPECT_EQ(result.err, c.message);
  }
  // The master side stays open until both runs are over, since closing it hangs up the terminal
  // they use.
  close(master);
}

}  // namespace
}  // namespace zelaudio::cli_test
