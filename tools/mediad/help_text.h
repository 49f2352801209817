// --help as a terminal shows it: GLib prints option and description texts
// on one line however long they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelaudio::mediad {

// Columns of the terminal --help is written for.
inline constexpr std::size_t kHelpWidth = 80;

// `help` with every line longer than `width` broken at spaces: an option's
// description goes on under its first word, any other line under its own
// indentation. A word longer than the room stays whole.
std::string wrap_help(std::string_view help, std::size_t width = kHelpWidth);

}  // namespace zelaudio::mediad
