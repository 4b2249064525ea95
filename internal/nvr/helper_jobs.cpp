/*
 * Sends the service's own requests to the helper through the functions in HelperCalls, so the same
 * loops run against a real client or a test's fakes. Mounter::Check compares the present mount
 * candidates with those of the previous check and makes one Mount request when a new one turns up.
 * HardenJob repeats only while the helper is busy, and TrimJob goes on until a wait is cut short.
 * A reply can hold changes and an error together, so both parts are logged.
 */
#include "internal/nvr/helper_jobs.hpp"

#include <memory>

#include "internal/base/log.hpp"

namespace orvane::nvr {
namespace {

using namespace std::chrono_literals;

constexpr auto kMountEvery = 15s;
constexpr int kHardenTries = 10;
constexpr auto kHardenBusyWait = 15s;
constexpr auto kFirstTrim = 10min;
constexpr auto kTrimEvery = std::chrono::hours(24 * 7);
constexpr auto kMountLimit = 330s;
constexpr auto kHardenLimit = 120s;
constexpr auto kTrimLimit = 330s;

}  // namespace

// The functions hold copies of the client, so they outlive the argument. Wait is not set here and
// keeps its default, the context's own wait.
HelperCalls HelperCalls::ForClient(helper::Client client) {
  HelperCalls c;
  c.Available = [client] { return client.Available(); };
  // One listing kept between checks: an unchanged drive costs a stat per file.
  c.List = [lister = std::make_shared<disks::Lister>()](const Context& ctx) { return lister->List(ctx); };
  c.Mount = [client](const Context& ctx) {
    auto [limited, cancel] = WithTimeout(ctx, kMountLimit);
    return client.Mount(limited);
  };
  c.Harden = [client](const Context& ctx) {
    auto [limited, cancel] = WithTimeout(ctx, kHardenLimit);
    return client.Harden(limited);
  };
  c.Trim = [client](const Context& ctx) {
    auto [limited, cancel] = WithTimeout(ctx, kTrimLimit);
    return client.Trim(limited);
  };
  return c;
}

void Mounter::Check(const Context& ctx) {
  if (!calls_.Available()) return;
  auto listed = calls_.List(ctx);
  // A failed listing leaves tried_ alone; emptying it would make every old candidate look new at
  // the next check.
  if (!listed) return;
  std::set<std::string> keys;
  for (const auto& d : *listed) {
    if (d.System) continue;
    for (const auto& p : d.Partitions)
      if (disks::Mountable(p.FSType) && p.Mountpoint.empty())
        keys.insert(d.Serial + "/" + p.Name + "/" + p.FSType + "/" + p.Label);
  }
  // With tried_ {a, b}, the keys {b} are no news and a is forgotten; {b, c} makes one request.
  bool news = false;
  for (const auto& k : keys) news = news || !tried_.contains(k);
  // Replaced before the request and whatever its outcome, so a partition that failed to mount is
  // not asked for at each check.
  tried_ = std::move(keys);
  if (!news) return;
  auto mounted = calls_.Mount(ctx);
  for (const auto& point : mounted.value) Log("storage: mounted a drive at {}", point);
  if (!mounted.status) Log("storage: mounting drives: {}", mounted.status.error().what());
}

void Mounter::Run(const Context& ctx) {
  while (calls_.Wait(ctx, kMountEvery)) Check(ctx);
}

void HardenJob(const Context& ctx, const HelperCalls& calls) {
  if (!calls.Available()) return;
  for (int attempt = 1; attempt <= kHardenTries; ++attempt) {
    auto r = calls.Harden(ctx);
    for (const auto& change : r.value) Log("system: {}", change);
    // Success and every error other than busy end the job; only busy is worth another try.
    if (r.status || !Is(r.status.error(), helper::ErrHelperBusy)) {
      if (!r.status) Log("system: applying the security settings: {}", r.status.error().what());
      return;
    }
    // No wait follows the last try: ten tries have nine waits between them, 135 s at most.
    if (attempt == kHardenTries || !calls.Wait(ctx, kHardenBusyWait)) return;
  }
}

void TrimJob(const Context& ctx, const HelperCalls& calls) {
  if (!calls.Available()) return;
  // A context that ends during the first wait means no trim at all.
  if (!calls.Wait(ctx, kFirstTrim)) return;
  do {
    auto r = calls.Trim(ctx);
    for (const auto& change : r.value) Log("storage: {}", change);
    if (!r.status) Log("storage: trimming SSDs: {}", r.status.error().what());
  } while (calls.Wait(ctx, kTrimEvery));
}

}  // namespace orvane::nvr
