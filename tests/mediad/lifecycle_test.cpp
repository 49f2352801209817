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

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon_fixture.h"
#include "options.h"
#include "temp_folder.h"

namespace zelaudio::mediad::test {
namespace {

namespace fs = std::filesystem;

mode_t socket_mode(const char *path) {
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  return st.st_mode & 07777;
}

struct ModeCase {
  std::vector<std::string> options;
  mode_t mode;
};

class SocketModeTest : public testing::TestWithParam<ModeCase> {};

TEST_P(SocketModeTest, SocketFileHasTheConfiguredMode) {
  ZELAUDIO_NEED_NAMESPACE();
  ASSERT_FALSE(fs::exists(tools::kDaemonSocketDir));  // the daemon makes its folder
  Daemon daemon(GetParam().options);
  ASSERT_TRUE(daemon.ready());
  EXPECT_EQ(socket_mode(kSocketPath), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Modes, SocketModeTest,
                         testing::Values(ModeCase{{}, 0666}, ModeCase{{"--socket-mode=0600"}, 0600},
                                         ModeCase{{"--socket-mode=640"}, 0640}));

// A socket file left by a daemon that is gone.
void leave_stale_socket() {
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
  EXPECT_NE(adopt(zel_audio_open_g711_stream(1, nullptr)), nullptr);
}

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
  EXPECT_TRUE(fs::is_regular_file(kSocketPath));
}

class StopSignalTest : public testing::TestWithParam<int> {};

TEST_P(StopSignalTest, StopsCleanlyWithStreamsOpen) {
  ZELAUDIO_NEED_NAMESPACE();
  Daemon daemon({});  // real time: a client may be waiting for its frame
  ASSERT_TRUE(daemon.ready());
  StreamPtr stream = adopt(zel_audio_open_aac_stream(0, 0, 1, ZEL_AUDIO_CHANNEL_MONO, nullptr));
  ASSERT_NE(stream, nullptr);
  ASSERT_NE(pull(stream.get()), nullptr);
  kill(daemon.pid(), GetParam());
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_FALSE(fs::exists(kSocketPath)) << "the socket file was left behind";
  EXPECT_EQ(pull(stream.get()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, testing::Values(SIGINT, SIGTERM));

struct BadStart {
  const char *name;
  std::vector<std::string> options;
  // When set, a file of the test's own with this name and content is the
  // daemon's input.
  const char *input_file = nullptr;
  const char *input_content = "";
};

class BadStartTest : public testing::TestWithParam<BadStart> {};

TEST_P(BadStartTest, OneLineAndANonZeroExit) {
  ZELAUDIO_NEED_NAMESPACE();
  const ::zelaudio::test::TempFolder folder;
  std::vector<std::string> options = GetParam().options;
  if (GetParam().input_file != nullptr) {
    const std::string input = folder / GetParam().input_file;
    std::ofstream(input) << GetParam().input_content;
    options.push_back("--input=file:" + input);
  }
  const Finished run = run_daemon_to_end(options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(lines_of(run.output).size(), 1u) << run.output;
  EXPECT_FALSE(fs::exists(kSocketPath));
}

INSTANTIATE_TEST_SUITE_P(
    Options, BadStartTest,
    testing::Values(BadStart{"unknown_option", {"--bogus"}}, BadStart{"stray_argument", {"serve"}},
                    BadStart{"period_zero", {"--period-ms=0"}},
                    BadStart{"period_not_a_number", {"--period-ms=long"}},
                    BadStart{"bad_mode", {"--socket-mode=999"}},
                    BadStart{"setuid_mode", {"--socket-mode=4777"}},
                    BadStart{"sticky_mode", {"--socket-mode=1777"}},
                    BadStart{"idle_timeout_negative", {"--idle-timeout=-1"}},
                    BadStart{"per_user_zero", {"--max-clients-per-user=0"}},
                    BadStart{"bad_level", {"--log-level=loud"}},
                    BadStart{"bad_law", {"--g711-law=b"}},
                    BadStart{"bad_tone", {"--tone-frequency=-5"}},
                    BadStart{"bad_stall", {"--fault-stall=forever"}},
                    BadStart{"bad_input_kind", {"--input=microphone"}},
                    BadStart{"missing_file", {"--input=file:/nonexistent/tone.wav"}},
                    BadStart{"text_file", {}, "not-audio.txt", "plain text, not audio\n"},
                    BadStart{"empty_file", {}, "empty.wav"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Help, DocumentsEveryOption) {
  const Finished run = run_daemon_to_end({"--help"});
  EXPECT_EQ(run.status, 0);
  for (const std::string &option : option_names())
    EXPECT_NE(run.output.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace zelaudio::mediad::test
