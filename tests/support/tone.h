// The level of one frequency in decoded audio, by the Goertzel filter, and
// its phase: how the tests tell that a tone came through, and from where.
#pragma once

#include <cstdint>
#include <span>

namespace zelaudio::test {

// Amplitude of `frequency` in `samples` taken at `rate` (1.0 for a
// full-scale sine; 16-bit samples count 32768 as full scale).
double tone_amplitude(std::span<const float> samples, int rate, double frequency);
double tone_amplitude(std::span<const std::int16_t> samples, int rate, double frequency);

// Phase in radians (-pi to pi) at the first of `samples` of the tone of
// `frequency` in them: 0 for a sine that starts there going up.
double tone_phase(std::span<const std::int16_t> samples, int rate, double frequency);

}  // namespace zelaudio::test
