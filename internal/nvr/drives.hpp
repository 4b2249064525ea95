// The drives of a Linux appliance for the drive endpoints: read from the
// kernel's and the device manager's data (the service runs without /dev),
// changed only by the system helper, which checks the drive again first.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/api/server.hpp"
#include "internal/disks/disk.hpp"
#include "internal/helper/client.hpp"

namespace orvane::nvr {

// Thread-safe: the client is a value and the listing reads files only.
class HelperDrives final : public api::Drives {
 public:
  explicit HelperDrives(helper::Client client, disks::Roots roots = {})
      : client_(std::move(client)), roots_(std::move(roots)) {}

  // Only while the helper's socket is there.
  bool CanFormat() override { return client_.Available(); }
  Result<std::string> Format(const Context& ctx, const disks::FormatRequest& drive) override {
    auto done = client_.Format(ctx, drive);
    if (!done.status) return std::unexpected(done.status.error());
    return std::move(done.value);
  }
  Result<std::vector<disks::Disk>> List(const Context& ctx) override { return disks::List(ctx, roots_); }
  Result<std::string> Mount(const Context& ctx, const std::string& partition, const std::string& serial) override {
    return client_.MountOne(ctx, partition, serial);
  }
  Status Unmount(const Context& ctx, const std::string& partition, const std::string& serial) override {
    return client_.Unmount(ctx, partition, serial);
  }

 private:
  helper::Client client_;
  disks::Roots roots_;
};

}  // namespace orvane::nvr
