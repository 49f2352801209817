/*
 * Rewrites one status line on standard error and formats the times and bit rates shown in it. A
 * redraw too soon after the last is dropped unless forced. The shown_ flag lets the first redraw
 * through at once.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zelaudio::cli {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

Progress::Progress() : enabled_(isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
  end();
}

void Progress::end() {
  if (shown_) std::fputs("\n", stderr);
  // Cleared so that the destructor adds no second newline after an explicit end().
  shown_ = false;
}

void Progress::show(const std::string &text, bool force) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && shown_ && now - last_ < kRedrawInterval) return;
  last_ = now;
  shown_ = true;
  // Carriage return, the text, then clear what a longer old line left.
  std::fprintf(stderr, "\r%s\033[K", text.c_str());
  std::fflush(stderr);
}

std::string format_time(double seconds) {
  // Cut to tenths, not rounded: 3725.68 gives 37256 tenths, 3725 whole seconds and "1:02:05.6".
  const auto tenths = static_cast<long long>(std::floor(std::max(seconds, 0.0) * 10));
  const long long total = tenths / 10;
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%lld", total / 3600, total / 60 % 60,
                  total % 60, tenths % 10);
  else
    std::snprintf(text, sizeof text, "%02lld:%02lld.%lld", total / 60, total % 60, tenths % 10);
  return text;
}

std::string format_bitrate(std::uint64_t bytes, double seconds) {
  char text[32];
  // Zero seconds give 0 instead of a division by zero; 16000 bytes in 2 seconds give 64.0.
  const double kbits = seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1000 : 0;
  std::snprintf(text, sizeof text, "%.1f kbit/s", kbits);
  return text;
}

}  // namespace zelaudio::cli
