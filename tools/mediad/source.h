// Mono 16-bit PCM at a stream's rate, from the daemon's configured input.
// Every connection has its own source, so streams never share state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "options.h"

namespace zelaudio::mediad {

class PcmSource {
 public:
  virtual ~PcmSource() = default;
  // Fills `out` with the next samples; fewer than asked only at the end of
  // the input (0: nothing left).
  virtual std::size_t read(std::span<std::int16_t> out) = 0;
};

// The configured input at `rate` Hz, or null with a one-line reason.
std::unique_ptr<PcmSource> open_source(const Options &options, int rate, std::string &error);

// Tries the configured input once, so that a bad file or device is reported
// at start-up; empty when it opens.
std::string probe_input(const Options &options);

}  // namespace zelaudio::mediad
