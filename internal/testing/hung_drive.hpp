// A folder on a file system whose calls can be made to hang, as those of a
// USB disk in error recovery or of a network share whose server went away:
// a FUSE pass-through (python3-fusepy) of a backing folder. Hang stops its
// daemon (SIGSTOP), so every call that reaches it waits; Resume continues it.
//
// Mounting changes the host: the object always resumes and unmounts when it
// goes (lazily when something still holds the mount), so a test never leaves
// a hung mount behind. Declare it after the folders it lives in.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::testing {

class HungDrive {
 public:
  // Mounts a pass-through of `backing` at `mount_point` (both made when
  // missing). Fails with the reason when FUSE cannot be had here (no
  // /dev/fuse, no fusermount3 or python3-fusepy, mounting refused): tests
  // skip with it.
  static Result<std::unique_ptr<HungDrive>> Mount(const std::string& backing, const std::string& mount_point);
  ~HungDrive();
  HungDrive(const HungDrive&) = delete;
  HungDrive& operator=(const HungDrive&) = delete;

  // Every call on the mount from now on waits (calls the kernel answers from
  // its caches for about a second may still come back).
  void Hang();
  void Resume();
  const std::string& path() const { return mount_point_; }

 private:
  HungDrive(std::unique_ptr<TempDir> script_dir, std::string mount_point, PeerProcess daemon);
  void Unmount();

  std::unique_ptr<TempDir> script_dir_;  // the daemon's script
  std::string mount_point_;
  PeerProcess daemon_;
  bool mounted_ = true;
};

}  // namespace orvane::testing
