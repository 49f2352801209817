// `zelaudio caps`: what the device offers, as a table or as JSON.
#pragma once

#include <span>

namespace zelaudio::cli {

int run_caps(std::span<char *const> args);

}  // namespace zelaudio::cli
