/*
 * Makes a uniquely named folder on construction and deletes its tree on destruction.
 */
#include "temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace zelaudio::test {

TempFolder::TempFolder() {
  const char *tmpdir = std::getenv("TMPDIR");
  std::string pattern = (tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
  pattern += "/zelaudio-test-XXXXXX";
  // mkdtemp writes the final name over the X's in pattern itself.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot make " + pattern);
  path_ = std::move(pattern);
}

TempFolder::~TempFolder() {
  // With an error code, a failed removal does not throw from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zelaudio::test
