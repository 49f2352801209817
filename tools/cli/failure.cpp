/*
 * Turns failures into lines on standard error: report sends the message, then any hint, through
 * print_message, which escapes the text first so that a line feed or an ESC byte inside it shows
 * as characters.
 */
#include "failure.h"

#include <cstdio>

namespace zelaudio::cli {
namespace {

// C1 controls (U+0080 to U+009F) as UTF-8: two bytes, the first 0xC2.
bool is_c1_control(const std::string &text, std::size_t i) {
  // A 0xC2 that ends the text is paired with 0, so it is not taken for a control.
  const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
  return static_cast<unsigned char>(text[i]) == 0xC2 && next >= 0x80 && next <= 0x9F;
}

std::string escaped(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (is_c1_control(text, i)) {
      char code[9];
      // The ++i consumes the pair's second byte. U+0085 becomes \xc2\x85, eight characters that
      // fill code with the terminator.
      std::snprintf(code, sizeof code, "\\xc2\\x%02x", static_cast<unsigned char>(text[++i]));
      out += code;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02x", byte);
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void print_message(const std::string &text) {
  std::fprintf(stderr, "zelaudio: %s\n", escaped(text).c_str());
}

void report(const Failure &failure) {
  print_message(failure.what());
  if (!failure.hint().empty()) print_message(failure.hint());
}

}  // namespace zelaudio::cli
