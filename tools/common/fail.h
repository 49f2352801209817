// For the functions that report a failure as false and one line of text.
#pragma once

#include <string>
#include <utility>

namespace zelaudio::tools {

// Stores `text` as the reason and returns false.
inline bool fail(std::string &error, std::string text) {
  error = std::move(text);
  return false;
}

}  // namespace zelaudio::tools
