// Standard input, output and error that a tool was started without.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zelaudio::tools {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, before
// the tool opens anything else: a socket or file would otherwise take the
// number, and what is meant for standard output or error (a recording, a
// log line) would go into it. The three are opened for reading only, so that
// a write to an output that was closed still fails (EBADF), as it would
// have on the closed descriptor. Call it first thing in main.
inline void open_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is fd itself: those below it are open by now.
    const int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace zelaudio::tools
