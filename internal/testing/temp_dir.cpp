#include "internal/testing/temp_dir.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace orvane::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
    return;
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(tmpl, ec);
  path_ = ec ? tmpl : canonical.string();
}

TempDir::~TempDir() {
  // ORVANE_KEEP_TEST_FILES keeps what a failing test wrote, for a look afterwards.
  if (path_.empty() || std::getenv("ORVANE_KEEP_TEST_FILES") != nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orvane::testing
