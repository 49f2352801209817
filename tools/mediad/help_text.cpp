#include "help_text.h"

namespace zelaudio::mediad {
namespace {

// Where the text of `line` begins: after the option and the spaces that
// follow it on an option line ("  --name=VALUE   text"), else after the
// line's own indentation.
std::size_t text_column(std::string_view line) {
  const std::size_t indent = line.find_first_not_of(' ');
  if (indent == std::string_view::npos) return 0;
  if (line[indent] != '-') return indent;
  const std::size_t gap = line.find("  ", indent);
  const std::size_t text = gap == std::string_view::npos ? gap : line.find_first_not_of(' ', gap);
  return text == std::string_view::npos ? indent : text;
}

// One line of help, broken into lines of at most `width` columns.
std::string wrap_line(std::string_view line, std::size_t width) {
  const std::size_t indent = text_column(line);
  std::string wrapped;
  std::string rest(line);
  while (rest.size() > width) {
    // The last space that leaves the line within the width and past the
    // indentation; else the first space after an overlong word.
    std::size_t cut = rest.rfind(' ', width);
    if (cut == std::string::npos || cut <= indent) cut = rest.find(' ', width);
    if (cut == std::string::npos) break;
    const std::size_t end = rest.find_last_not_of(' ', cut);
    const std::size_t next = rest.find_first_not_of(' ', cut);
    wrapped += rest.substr(0, end + 1) + "\n";
    if (next == std::string::npos) return wrapped;
    rest = std::string(indent, ' ') + rest.substr(next);
  }
  return wrapped + rest;
}

}  // namespace

std::string wrap_help(std::string_view help, std::size_t width) {
  std::string wrapped;
  while (!help.empty()) {
    const std::size_t end = help.find('\n');
    wrapped += wrap_line(help.substr(0, end), width);
    if (end == std::string_view::npos) break;
    wrapped += '\n';
    help.remove_prefix(end + 1);
  }
  return wrapped;
}

}  // namespace zelaudio::mediad
