#include "tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zelaudio::test {
namespace {

double full_scale(float sample) {
  return sample;
}

double full_scale(std::int16_t sample) {
  return sample / 32768.0;
}

template <typename Sample>
double goertzel_amplitude(std::span<const Sample> samples, int rate, double frequency) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  double previous = 0;
  double before = 0;
  for (const Sample sample : samples) {
    const double current = full_scale(sample) + coefficient * previous - before;
    before = previous;
    previous = current;
  }
  const double power = previous * previous + before * before - coefficient * previous * before;
  return samples.empty() ? 0 : 2 * std::sqrt(std::max(power, 0.0)) / samples.size();
}

}  // namespace

double tone_amplitude(std::span<const float> samples, int rate, double frequency) {
  return goertzel_amplitude(samples, rate, frequency);
}

double tone_amplitude(std::span<const std::int16_t> samples, int rate, double frequency) {
  return goertzel_amplitude(samples, rate, frequency);
}

}  // namespace zelaudio::test
