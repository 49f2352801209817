// `zelaudio play`: any file libavformat reads, played through a sink.
#pragma once

#include <span>

namespace zelaudio::cli {

int run_play(std::span<char *const> args);

}  // namespace zelaudio::cli
