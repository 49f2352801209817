#include "failure.h"

#include <cstdio>

namespace zelaudio::cli {
namespace {

std::string escaped(const std::string &text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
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
