#include "command_exec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace zelaudio::mediad::runner {
namespace {

// PATH as execvp reads it: the environment's, else the system's default.
std::string search_path() {
  if (const char *path = std::getenv("PATH"); path != nullptr) return path;
  std::string fallback(confstr(_CS_PATH, nullptr, 0), '\0');
  if (fallback.empty()) return "/bin:/usr/bin";
  confstr(_CS_PATH, fallback.data(), fallback.size());
  fallback.pop_back();  // confstr's NUL
  return fallback;
}

// Whether some PATH folder holds a file `name` (an empty entry is the
// current folder, as for execvp).
bool some_path_folder_holds(const char *name) {
  const std::string path = search_path();
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    const std::string candidate =
        (folder.empty() ? std::string(".") : std::string(folder)) + "/" + name;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

void exec_command(char **argv) {
  execvp(argv[0], argv);
  int error = errno;
  // execvp reports EACCES when any PATH folder could not be searched, even
  // when no folder holds the command.
  if (error == EACCES && std::strchr(argv[0], '/') == nullptr && !some_path_folder_holds(argv[0]))
    error = ENOENT;
  std::fprintf(stderr, "zelaudio-mediad-run: cannot run %s: %s\n", argv[0], strerror(error));
  _exit(error == ENOENT ? kExitNotFound : kExitCannotRun);
}

}  // namespace zelaudio::mediad::runner
