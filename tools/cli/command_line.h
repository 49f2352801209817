// A small parser for "--name value", "--name=value" and flag options with
// positional operands, and the number parsing the subcommands share. Every
// problem is a UsageError naming the subcommand's --help.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelaudio::cli {

struct OptionInfo {
  std::string_view name;  // without the leading "--"
  bool takes_value;
};

class CommandLine {
 public:
  // Parses args (the words after the subcommand). "--help" and "-h" are
  // always known; "--" ends the options; "-" alone is an operand.
  CommandLine(std::string_view command, std::span<const OptionInfo> known,
              std::span<char *const> args);

  bool help() const { return help_; }
  bool has(std::string_view name) const { return values_.contains(std::string(name)); }
  std::optional<std::string> value(std::string_view name) const;
  const std::vector<std::string> &operands() const { return operands_; }

  // Throws unless exactly `count` operands were given.
  void expect_operands(std::size_t count, std::string_view what) const;
  [[noreturn]] void fail(const std::string &message) const;

  // The option's value as an integer in [min, max], if given.
  std::optional<std::int64_t> integer(std::string_view name, std::int64_t min,
                                      std::int64_t max) const;
  // The option's value as a number of seconds above 0, if given.
  std::optional<double> seconds(std::string_view name) const;

 private:
  std::string command_;
  bool help_ = false;
  std::map<std::string, std::string> values_;  // flags hold an empty value
  std::vector<std::string> operands_;
};

}  // namespace zelaudio::cli
