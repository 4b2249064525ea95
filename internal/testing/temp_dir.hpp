// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes away.
#pragma once

#include <string>
#include <string_view>

namespace orvane::testing {

class TempDir {
 public:
  TempDir();  // fails the running test when the folder cannot be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's canonical path (no symbolic links), so that paths the code
  // under test resolves compare equal to the ones a test builds.
  const std::string& path() const { return path_; }
  // `name` inside the folder.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace orvane::testing
