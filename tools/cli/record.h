// `zelaudio record`: a capture stream into a container file or a pipe.
#pragma once

#include <span>

namespace zelaudio::cli {

int run_record(std::span<char *const> args);

}  // namespace zelaudio::cli
