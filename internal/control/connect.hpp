// Finding the control protocol a camera speaks: the stored vendor first,
// otherwise every known protocol raced on its usual ports.
//
//   auto driver = control::Connect(ctx, target);   // an open Driver, or why not
//
// A Foscam, Reolink or Hikvision answer beats ONVIF even when ONVIF answered
// first; every driver opened and not returned is closed. Connect sets no
// time limit of its own: the openers bound each request and `ctx` the whole.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/control/control.hpp"

namespace orvane::control {

using DriverPtr = std::unique_ptr<Driver>;

// The driver openers, one per protocol, with exactly the arguments each
// takes. Each returns an open driver, ErrRejected for a refused login,
// ErrNotThisProtocol for a device that answers in another protocol, or a
// connection error for no answer; each gives up at once when its context ends.
struct Openers {
  // The two stream paths (StreamPath of URL and SubURL) let the ONVIF driver
  // recognise the recorded streams among its media profiles.
  std::function<Result<DriverPtr>(const Context&, const std::string& host, int port, const std::string& user,
                                  const std::string& pass, const std::string& main_path, const std::string& sub_path)>
      onvif;
  std::function<Result<DriverPtr>(const Context&, const std::string& host, int port, const std::string& user,
                                  const std::string& pass)>
      foscam;
  std::function<Result<DriverPtr>(const Context&, const std::string& host, int port, int channel,
                                  const std::string& user, const std::string& pass)>
      reolink;
  std::function<Result<DriverPtr>(const Context&, const std::string& host, int port, const std::string& path,
                                  const std::string& sub_url, const std::string& user, const std::string& pass)>
      hikvision;
  // Tests: told each time the race takes an attempt's result, in that order.
  std::function<void(const std::string& vendor, int port)> taken;
};

// The openers of the drivers built into the program.
const Openers& DefaultOpeners();

// Candidate ports of a protocol, in the order tried.
std::vector<int> DefaultPorts(std::string_view vendor, int url_port);

// Opens one protocol on one port; ErrNoProtocol for an unknown vendor.
[[nodiscard]] Result<DriverPtr> ConnectAs(const Context& ctx, const Openers& openers, std::string_view vendor,
                                          const std::string& host, int port, const std::string& path,
                                          const Target& target);

// The stored vendor on its stored port, or on its candidate ports; when all
// fail, one plain error "port %d: %v; port %d: %v".
[[nodiscard]] Result<DriverPtr> ConnectVendor(const Context& ctx, const Openers& openers, const std::string& host,
                                              int url_port, const std::string& path, const Target& target);

[[nodiscard]] Result<DriverPtr> Connect(const Context& ctx, const Target& target);
[[nodiscard]] Result<DriverPtr> Connect(const Context& ctx, const Target& target, const Openers& openers);

// The API's test of a camera's stored control settings: connects with the
// stored vendor only and closes the driver again.
[[nodiscard]] Status Check(const Context& ctx, const Target& target);
[[nodiscard]] Status Check(const Context& ctx, const Target& target, const Openers& openers);

// What an open driver tells about the camera, with empty model and firmware
// filled from the target; `changed` when it differs from what is stored. An
// ONVIF answer never replaces a vendor-specific protocol.
struct Learned {
  DeviceInfo info;
  bool changed = false;
};
Learned Learn(Driver& driver, const Target& target);

}  // namespace orvane::control
