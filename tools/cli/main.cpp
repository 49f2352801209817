// zelaudio: the device's audio from the command line, on the library's
// public API: what the device offers, recording and playback.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "caps.h"
#include "failure.h"
#include "play.h"
#include "record.h"
#include "standard_descriptors.h"
#include "version.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr const char kHelp[] =
    "Usage: zelaudio COMMAND [OPTIONS] [ARGS]\n"
    "The device's audio from the command line.\n"
    "\n"
    "Commands:\n"
    "  caps [--json]            what the device offers: sources, codecs, rates\n"
    "  record [OPTIONS] OUTPUT  record a capture stream into a file or a pipe\n"
    "  play [--sink N] INPUT    play a file through the device's output\n"
    "\n"
    "  --help       show this help ('zelaudio COMMAND --help' for a command's)\n"
    "  --version    show the version\n"
    "\n"
    "Exit status: 0 on success, 1 when the command failed, 2 for a bad command line.\n";

using Command = int (*)(std::span<char *const>);

struct CommandEntry {
  std::string_view name;
  Command run;
};

constexpr CommandEntry kCommands[] = {
    {"caps", zelaudio::cli::run_caps},
    {"record", zelaudio::cli::run_record},
    {"play", zelaudio::cli::run_play},
};

int dispatch(std::span<char *const> args) {
  using zelaudio::cli::UsageError;
  if (args.empty()) throw UsageError("no command given (see 'zelaudio --help')");
  const std::string_view first = args[0];
  if (first == "--help" || first == "-h") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("%s\n", zelaudio::tools::kVersion);
    return 0;
  }
  for (const auto &command : kCommands)
    if (command.name == first) return command.run(args.subspan(1));
  throw UsageError("unknown command '" + std::string(first) + "' (see 'zelaudio --help')");
}

}  // namespace

int main(int argc, char **argv) {
  zelaudio::tools::open_closed_standard_descriptors();
  // A reader that goes away shows up as EPIPE, so that the output is ended
  // cleanly rather than by the signal.
  std::signal(SIGPIPE, SIG_IGN);
  // libavformat's and libavcodec's own lines would break the one-line
  // error rule; their failures reach the user through our messages.
  av_log_set_callback([](void *, int, const char *, va_list) {});
  try {
    const int status =
        dispatch(std::span<char *const>(argv + 1, static_cast<std::size_t>(argc - 1)));
    // What went through stdio (tables, help) must have reached its reader,
    // unless the reader went away, having all it wanted.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && errno != EPIPE)
      throw zelaudio::cli::Failure(std::string("cannot write standard output: ") +
                                   std::strerror(errno));
    return status;
  } catch (const zelaudio::cli::Failure &failure) {
    zelaudio::cli::report(failure);
    return failure.status();
  } catch (const std::exception &e) {
    zelaudio::cli::print_message(e.what());
    return zelaudio::cli::kExitFailure;
  }
}
