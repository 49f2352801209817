/*
 * Measures one frequency in a block of samples without a full transform. Both amplitude overloads
 * share one Goertzel recurrence over samples brought to full scale; the phase comes from direct
 * sine and cosine sums.
 */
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
  // Squared magnitude at the frequency: a sine of amplitude 1 over N samples in whole periods
  // gives (N/2)^2, which scales back to 1.
  const double power = previous * previous + before * before - coefficient * previous * before;
  // Rounding can take a near-zero power below zero, where sqrt would give NaN.
  return samples.empty() ? 0 : 2 * std::sqrt(std::max(power, 0.0)) / samples.size();
}

}  // namespace

double tone_amplitude(std::span<const float> samples, int rate, double frequency) {
  return goertzel_amplitude(samples, rate, frequency);
}

double tone_amplitude(std::span<const std::int16_t> samples, int rate, double frequency) {
  return goertzel_amplitude(samples, rate, frequency);
}

double tone_phase(std::span<const std::int16_t> samples, int rate, double frequency) {
  // A sin(wn + phase) correlates with sin(wn) as A/2 cos(phase) and with
  // cos(wn) as A/2 sin(phase).
  const double w = 2 * std::numbers::pi * frequency / rate;
  double with_sine = 0;
  double with_cosine = 0;
  for (std::size_t n = 0; n < samples.size(); ++n) {
    with_sine += samples[n] * std::sin(w * static_cast<double>(n));
    with_cosine += samples[n] * std::cos(w * static_cast<double>(n));
  }
  // A common scale cancels here, so raw 16-bit values serve; a cosine gives pi/2, and silence or
  // no samples 0.
  return std::atan2(with_cosine, with_sine);
}

}  // namespace zelaudio::test
