// A folder of the test's own, so that tests running at once (ctest -j, or a
// native and a cross suite on one machine) never share a file.
#pragma once

#include <string>

namespace zelaudio::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at
// the end; throws when it cannot be made.
class TempFolder {
 public:
  TempFolder();
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
  ~TempFolder();
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zelaudio::test
