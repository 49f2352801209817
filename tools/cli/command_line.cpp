/*
 * Splits a subcommand's arguments into operands, options with their values and a help flag,
 * checking them against the options that command knows. The constructor does all the parsing and
 * throws a UsageError at the first mistake. The accessors then convert the stored text on demand,
 * so a malformed number is reported only when its value is asked for. Every error goes through
 * fail, which adds a pointer to the command's help.
 */
#include "command_line.h"

#include <charconv>
#include <cmath>

#include "failure.h"

namespace zelaudio::cli {
namespace {

const OptionInfo *find_option(std::span<const OptionInfo> known, std::string_view name) {
  for (const auto &option : known)
    if (option.name == name) return &option;
  return nullptr;
}

}  // namespace

CommandLine::CommandLine(std::string_view command, std::span<const OptionInfo> known,
                         std::span<char *const> args)
    : command_(command) {
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    // A lone "-" counts as an operand, and after "--" so does everything else, even words that
    // begin with a dash.
    if (options_done || word == "-" || !word.starts_with("-")) {
      operands_.emplace_back(word);
      continue;
    }
    if (word == "--") {
      options_done = true;
      continue;
    }
    if (word == "--help" || word == "-h") {
      // Parsing goes on after --help, so a later unknown option still throws.
      help_ = true;
      continue;
    }
    if (!word.starts_with("--")) fail("unknown option '" + std::string(word) + "'");
    const std::string_view body = word.substr(2);
    const auto equals = body.find('=');
    // Without an equals sign, find returns npos and substr takes the whole body as the name.
    const std::string_view name = body.substr(0, equals);
    const OptionInfo *option = find_option(known, name);
    if (option == nullptr) fail("unknown option '--" + std::string(name) + "'");
    std::string value;
    if (equals != std::string_view::npos) {
      if (!option->takes_value) fail("option '--" + std::string(name) + "' takes no value");
      value = body.substr(equals + 1);
    } else if (option->takes_value) {
      if (i + 1 == args.size()) fail("option '--" + std::string(name) + "' needs a value");
      // The next word is taken whatever it looks like, so a value may begin with a dash; advancing
      // i keeps it from being parsed again as an option.
      value = args[++i];
    }
    // emplace leaves an existing entry alone and reports false, which exposes a repeated option.
    if (!values_.emplace(name, value).second)
      fail("option '--" + std::string(name) + "' given twice");
  }
}

std::optional<std::string> CommandLine::value(std::string_view name) const {
  const auto found = values_.find(std::string(name));
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void CommandLine::expect_operands(std::size_t count, std::string_view what) const {
  if (operands_.size() < count) fail("missing " + std::string(what));
  // Operands count from zero, so index count is the first surplus one.
  if (operands_.size() > count) fail("unexpected operand '" + operands_[count] + "'");
}

void CommandLine::fail(const std::string &message) const {
  throw UsageError(message + " (see 'zelaudio " + command_ + " --help')");
}

std::optional<std::int64_t> CommandLine::integer(std::string_view name, std::int64_t min,
                                                 std::int64_t max) const {
  const auto text = value(name);
  if (!text) return std::nullopt;
  std::int64_t number = 0;
  const char *end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, number);
  // from_chars stops at the first character it cannot use, so "12x" is caught by stop != end.
  // Empty text and numbers too large for 64 bits set error.
  if (error != std::errc() || stop != end || number < min || number > max)
    fail("invalid value '" + *text + "' for --" + std::string(name));
  return number;
}

std::optional<double> CommandLine::seconds(std::string_view name) const {
  const auto text = value(name);
  if (!text) return std::nullopt;
  double number = 0;
  const char *end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, number);
  // from_chars also accepts "inf" and "nan", hence the isfinite test; zero and negative durations
  // are refused too.
  if (error != std::errc() || stop != end || !std::isfinite(number) || number <= 0)
    fail("invalid value '" + *text + "' for --" + std::string(name));
  return number;
}

}  // namespace zelaudio::cli
