#include "internal/control/connect.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/log.hpp"

namespace orvane::control {
namespace {

bool VendorSpecific(std::string_view vendor) {
  return vendor == "foscam" || vendor == "reolink" || vendor == "hikvision";
}

bool Known(std::string_view vendor) { return VendorSpecific(vendor) || vendor == "onvif"; }

// What one raced attempt delivered.
struct Outcome {
  std::size_t index = 0;
  Result<DriverPtr> result;
};

// The race's results, as they arrive; holds every candidate's, so no
// attempt ever waits to hand its result over.
class Results {
 public:
  void Push(Outcome o) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(o));
    cv_.notify_one();
  }
  Outcome Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    Outcome o = std::move(items_.front());
    items_.pop_front();
    return o;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outcome> items_;
};

}  // namespace

std::vector<int> DefaultPorts(std::string_view vendor, int url_port) {
  std::vector<int> ports;
  if (vendor == "foscam") {
    if (url_port != 554 && url_port != 322) ports.push_back(url_port);
    ports.insert(ports.end(), {88, 80});
  } else if (vendor == "reolink") {
    ports = {443, 80};
  } else if (vendor == "hikvision") {
    ports = {80, 443};
  } else if (vendor == "onvif") {
    ports = {80, 8000, 888, 8080, 2020};
  }
  std::vector<int> unique;
  for (int p : ports)
    if (p > 0 && std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);
  return unique;
}

Result<DriverPtr> ConnectAs(const Context& ctx, const Openers& openers, std::string_view vendor,
                            const std::string& host, int port, const std::string& path, const Target& target) {
  if (vendor == "onvif") {
    if (!openers.onvif) return Fail(ErrNotThisProtocol);
    return openers.onvif(ctx, host, port, target.Username, target.Password, StreamPath(target.URL),
                         StreamPath(target.SubURL));
  }
  if (vendor == "foscam") {
    if (!openers.foscam) return Fail(ErrNotThisProtocol);
    return openers.foscam(ctx, host, port, target.Username, target.Password);
  }
  if (vendor == "reolink") {
    if (!openers.reolink) return Fail(ErrNotThisProtocol);
    return openers.reolink(ctx, host, port, ChannelOf(path), target.Username, target.Password);
  }
  if (vendor == "hikvision") {
    if (!openers.hikvision) return Fail(ErrNotThisProtocol);
    return openers.hikvision(ctx, host, port, path, target.SubURL, target.Username, target.Password);
  }
  return Fail(ErrNoProtocol);
}

Result<DriverPtr> ConnectVendor(const Context& ctx, const Openers& openers, const std::string& host, int url_port,
                                const std::string& path, const Target& target) {
  const std::vector<int> ports = target.Port != 0 ? std::vector<int>{target.Port} : DefaultPorts(target.Vendor, url_port);
  std::string notes;
  // The text names every port; a refused login or a silent camera keeps
  // its identity (the most telling port's), any other failure is text only.
  std::optional<Error> telling;
  const auto weight = [](const Error& e) {
    return Is(e, ErrRejected) || RejectedReason(e) ? 2 : IsNoAnswer(e) ? 1 : 0;
  };
  for (int port : ports) {
    auto d = ConnectAs(ctx, openers, target.Vendor, host, port, path, target);
    if (d) return d;
    if (!notes.empty()) notes += "; ";
    notes += fmt::format("port {}: {}", port, WithoutQuery(d.error()).what());
    if (!telling || weight(d.error()) > weight(*telling)) telling = d.error();
  }
  if (!telling) return Fail(ErrNoProtocol);
  if (weight(*telling) == 0) return Fail(notes);
  return Fail(WrapAs(*telling, notes));
}

Result<DriverPtr> Connect(const Context& ctx, const Target& target) { return Connect(ctx, target, DefaultOpeners()); }

Result<DriverPtr> Connect(const Context& ctx, const Target& target, const Openers& openers) {
  ORVANE_TRY_ASSIGN(const Target::HostPort hp, target.Host());
  if (target.Vendor == "none") return Fail(ErrNoProtocol);
  if (Known(target.Vendor)) {
    auto d = ConnectVendor(ctx, openers, hp.host, hp.port, hp.path, target);
    if (d) return d;
    Log("controls: {} doesn't answer as {} ({}); trying every protocol", hp.host, target.Vendor, d.error().what());
  }

  struct Candidate {
    std::string vendor;
    int port;
  };
  std::vector<Candidate> candidates;
  for (const char* vendor : {"foscam", "reolink", "hikvision", "onvif"})
    for (int port : DefaultPorts(vendor, hp.port)) candidates.push_back({vendor, port});

  auto [race, cancel] = WithCancel(ctx);
  Results results;
  std::vector<std::jthread> attempts;
  attempts.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    attempts.emplace_back([&, i, race = race] {
      results.Push({i, ConnectAs(race, openers, candidates[i].vendor, hp.host, candidates[i].port, hp.path, target)});
    });
  }

  std::vector<DriverPtr> drivers(candidates.size());
  std::size_t received = 0;
  std::size_t vendors_pending = 0;
  for (const auto& c : candidates) vendors_pending += c.vendor != "onvif";
  std::optional<Error> rejection;
  std::optional<Error> unanswered;  // a port that said nothing in time
  // The stream's own port speaks RTSP: an RTSP server that says nothing to
  // an HTTP request (it may wait for the rest of a tunnel) tells no more
  // than one that refused it. Counted as silence, it kept every plain RTSP
  // camera on a port of its own retrying as one that did not answer.
  const bool stream_port_is_rtsp = target.URL.starts_with("rtsp://") || target.URL.starts_with("rtsps://");
  std::optional<std::size_t> winner;
  while (!winner && received < candidates.size()) {
    Outcome o = results.Pop();
    ++received;
    if (openers.taken) openers.taken(candidates[o.index].vendor, candidates[o.index].port);
    if (o.result) drivers[o.index] = std::move(*o.result);
    else if (Is(o.result.error(), ErrRejected)) rejection = o.result.error();
    else if (IsNoAnswer(o.result.error()) && !(stream_port_is_rtsp && candidates[o.index].port == hp.port))
      unanswered = o.result.error();
    const bool vendor = candidates[o.index].vendor != "onvif";
    if (vendor) {
      if (drivers[o.index]) {
        winner = o.index;
        break;
      }
      --vendors_pending;
    }
    if (vendors_pending == 0) {
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].vendor == "onvif" && drivers[i]) {
          winner = i;
          break;
        }
      }
    }
  }
  // The attempts still running give up at once; every driver not returned,
  // also one that arrives now, is closed.
  cancel();
  for (auto& a : attempts) a.join();
  for (; received < candidates.size(); ++received) {
    Outcome o = results.Pop();
    if (o.result && *o.result) (*o.result)->Close();
  }
  for (std::size_t i = 0; i < drivers.size(); ++i) {
    if (drivers[i] && (!winner || i != *winner)) drivers[i]->Close();
  }
  if (winner) return std::move(drivers[*winner]);
  if (rejection) return Fail(*rejection);
  // "No protocol" only when every port answered that it is not one: a
  // slow or silent camera may well speak one.
  if (unanswered) return Fail(WrapAs(*unanswered, "the camera did not answer: " + WithoutQuery(*unanswered).what()));
  return Fail(ErrNoProtocol);
}

Status Check(const Context& ctx, const Target& target) { return Check(ctx, target, DefaultOpeners()); }

Status Check(const Context& ctx, const Target& target, const Openers& openers) {
  ORVANE_TRY_ASSIGN(const Target::HostPort hp, target.Host());
  if (!Known(target.Vendor)) return Fail(ErrNoProtocol);
  ORVANE_TRY_ASSIGN(DriverPtr d, ConnectVendor(ctx, openers, hp.host, hp.port, hp.path, target));
  d->Close();
  return {};
}

Learned Learn(Driver& driver, const Target& target) {
  DeviceInfo info = driver.Info();
  if (info.Vendor.empty()) return {info, false};
  if (info.Vendor == "onvif" && VendorSpecific(target.Vendor)) return {info, false};
  if (info.Model.empty()) info.Model = target.Model;
  if (info.Firmware.empty()) info.Firmware = target.Firmware;
  const bool changed = info.Vendor != target.Vendor || info.Port != target.Port || info.Model != target.Model ||
                       info.Firmware != target.Firmware;
  return {info, changed};
}

}  // namespace orvane::control
