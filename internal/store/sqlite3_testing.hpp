// Test helpers of the store: the sqlite3 command-line program as a second,
// independent client of the same file.
#pragma once

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::store::testing {

using orvane::testing::TempDir;

struct CliResult {
  int exit_code = -1;
  std::string out;  // standard output and standard error together
};

// Runs `sqlite3 -batch <db> <sql>` from PATH and waits for it.
inline CliResult Sqlite3(const std::string& db, const std::string& sql) {
  auto run = orvane::testing::Run({"sqlite3", "-batch", db, sql}, {.merge_stderr = true});
  if (run.exit_code == -1) ADD_FAILURE() << run.err << " (scripts/deps installs sqlite3)";
  return {.exit_code = run.exit_code, .out = std::move(run.out)};
}

}  // namespace orvane::store::testing
