// The system helper client as the API's host interfaces: one helper request
// per call, Available while the helper's socket exists.
#pragma once

#include <utility>

#include "internal/api/server.hpp"
#include "internal/helper/client.hpp"

namespace orvane::api {

// One object stands behind three host interfaces and shares a single client among them. The
// methods only forward: they add no checks, retries or locking, and a client's error reaches the
// caller unchanged.
class HelperHost final : public Power, public SSHAccess, public Security {
 public:
  explicit HelperHost(helper::Client client) : client_(std::move(client)) {}

  bool Available() override { return client_.Available(); }

  Status PowerOff(const Context& ctx) override { return client_.PowerOff(ctx); }
  Status Reboot(const Context& ctx) override { return client_.Reboot(ctx); }
  Result<helper::RebootStatus> RebootStatus(const Context& ctx) override { return client_.RebootStatus(ctx); }
  Status Restart(const Context& ctx) override { return client_.Restart(ctx); }

  Result<helper::SSHConfig> SSHStatus(const Context& ctx) override { return client_.SSHStatus(ctx); }
  // Passes back the configuration the client returns, not a copy of `want`, so callers should show
  // the result instead of what they asked for.
  Result<helper::SSHConfig> SetSSH(const Context& ctx, const helper::SSHConfig& want) override {
    return client_.SetSSH(ctx, want);
  }

  Result<helper::AutoUpdatesConfig> AutoUpdatesStatus(const Context& ctx) override {
    return client_.AutoUpdatesStatus(ctx);
  }
  Result<helper::FirewallConfig> FirewallStatus(const Context& ctx) override { return client_.FirewallStatus(ctx); }
  Result<helper::AutoUpdatesConfig> SetAutoUpdates(const Context& ctx, bool on) override {
    return client_.SetAutoUpdates(ctx, on);
  }
  Result<helper::FirewallConfig> SetFirewall(const Context& ctx, const helper::FirewallConfig& want) override {
    return client_.SetFirewall(ctx, want);
  }

 private:
  // Owned by value and used without a lock, so calls from several threads meet in the client
  // itself.
  helper::Client client_;
};

}  // namespace orvane::api
