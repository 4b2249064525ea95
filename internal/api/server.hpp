// The API server: the HTTP handlers of every endpoint under "/api/v1/", the
// authentication middleware in front of them, security headers on every
// answer, and the web files under "/".
//
//   api::Server api;
//   api.Store = &store;  api.Auth = &authenticator;  api.Info.Version = version;
//   api.InitialPasswordFile = data_dir + "/initial-admin-password.txt";
//   api::HttpServer https(runtime, tls, api.Handler());
//
// The NVR core fills the public fields, then calls Handler once before the
// HTTPS server starts; the fields are only read afterwards. Handlers run
// concurrently on the HTTPS server's workers; state they share lives in the
// components they call (which lock for themselves) or behind the locks below.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/http.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"
#include "internal/disks/disk.hpp"
#include "internal/helper/protocol.hpp"
#include "internal/store/store.hpp"
#include "internal/tz/zone.hpp"

namespace orvane::auth {
class Authenticator;
}
namespace orvane::sysstats {
class Sampler;
}
namespace orvane::update {
class Manager;
}
namespace orvane::ingest {
struct CameraStatus;
}
namespace orvane::secrets {
class Box;
}
namespace orvane::storage {
class Storage;
class Mover;
}
namespace orvane::events {
class Manager;
}
namespace orvane::control {
class Manager;
struct Target;
}
namespace orvane::detect {
struct Request;
struct Result;
}

namespace orvane::api {

class Router;

// GET info: the few facts a client needs about the service.
struct Info {
  std::string Version;         // "version"
  int RTSPSPort = 0;           // "rtsps_port"
  std::string TLSFingerprint;  // "tls_fingerprint"
  std::string TimeZone;        // "time_zone"
};

// The served certificate as the network settings show it.
struct CertificateInfo {
  std::string Fingerprint;
  bool Uploaded = false;
  std::string Subject;
  std::vector<std::string> Names;
  Time NotAfter{};
};

// The network settings in force and what is actually served.
struct NetworkState {
  store::Network Network;      // "https_address", "rtsps_address", "tls_hostnames"
  std::string HTTPSListening;  // "https_listening": host and port bound now
  std::string RTSPSListening;  // "rtsps_listening"
  std::vector<std::string> Fallback;
  CertificateInfo Certificate;
};

// A refusal of the NVR core that the caller caused (an address that cannot
// be opened, a certificate that cannot be used): answered with 400 and the
// error's whole text. Found anywhere in the chain with Is.
inline const Error ErrRejected = NewError("rejected");

// The NVR core's side of the network settings; thread-safe.
class Network {
 public:
  virtual ~Network() = default;
  virtual api::NetworkState NetworkState() = 0;
  // Both given: serve that certificate and key (PEM); neither: back to the generated one.
  [[nodiscard]] virtual Status SetCertificate(const Context& ctx, std::optional<std::string> cert_pem,
                                              std::optional<std::string> key_pem) = 0;
  [[nodiscard]] virtual Status SetNetwork(const Context& ctx, const store::Network& network) = 0;
};

// The camera clock keeper's last attempt for one camera.
struct ClockStatus {
  Time Checked{};      // "checked": when the last attempt ended
  std::string Zone;    // "zone"
  std::string Changed; // "changed", left out when empty
  Time ChangedAt{};    // "changed_at", left out while zero
  std::string Error;   // "error", left out when empty
};

// Ingest as the API drives it: live status, camera reloads and settings.
// Thread-safe; the NVR core adapts the ingest manager to it.
class Ingest {
 public:
  virtual ~Ingest() = default;
  // One entry per camera it runs, by camera id in byte order.
  virtual std::vector<ingest::CameraStatus> Status() = 0;
  // Restarts the camera's streams from its stored row (stops them when the row is gone).
  [[nodiscard]] virtual orvane::Status Reload(const Context& ctx, std::string_view camera_id) = 0;
  virtual void SetSettings(const store::Settings& settings) = 0;
};

// Restart, reboot and power-off, through the system helper; thread-safe.
class Power {
 public:
  virtual ~Power() = default;
  virtual bool Available() = 0;  // the system helper is there
  [[nodiscard]] virtual Status PowerOff(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Reboot(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<helper::RebootStatus> RebootStatus(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Restart(const Context& ctx) = 0;  // the recording service
};

// SSH maintenance access, through the system helper; thread-safe.
class SSHAccess {
 public:
  virtual ~SSHAccess() = default;
  virtual bool Available() = 0;
  [[nodiscard]] virtual Result<helper::SSHConfig> SSHStatus(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<helper::SSHConfig> SetSSH(const Context& ctx, const helper::SSHConfig& want) = 0;
};

// The host firewall and automatic OS updates, through the system helper; thread-safe.
class Security {
 public:
  virtual ~Security() = default;
  [[nodiscard]] virtual Result<helper::AutoUpdatesConfig> AutoUpdatesStatus(const Context& ctx) = 0;
  virtual bool Available() = 0;
  [[nodiscard]] virtual Result<helper::FirewallConfig> FirewallStatus(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<helper::AutoUpdatesConfig> SetAutoUpdates(const Context& ctx, bool on) = 0;
  [[nodiscard]] virtual Result<helper::FirewallConfig> SetFirewall(const Context& ctx,
                                                                   const helper::FirewallConfig& want) = 0;
};

// The drives of the host as the drive endpoints change them; thread-safe.
// The endpoints check what they can first; the implementation checks the
// drive again before it changes anything.
class Drives {
 public:
  virtual ~Drives() = default;
  // Whether drives can be changed on this host; gates mounting and unmounting too.
  virtual bool CanFormat() = 0;
  // Formats the drive and answers the folder for recordings on it.
  [[nodiscard]] virtual Result<std::string> Format(const Context& ctx, const disks::FormatRequest& drive) = 0;
  [[nodiscard]] virtual Result<std::vector<disks::Disk>> List(const Context& ctx) = 0;
  // Mounts the partition of the drive with `serial`; answers its mount point.
  [[nodiscard]] virtual Result<std::string> Mount(const Context& ctx, const std::string& partition,
                                                  const std::string& serial) = 0;
  [[nodiscard]] virtual Status Unmount(const Context& ctx, const std::string& partition,
                                       const std::string& serial) = 0;
};

// Where the database lies, as the storage page and the move endpoint show it.
struct DatabaseInfo {
  std::string Dir;         // "dir": the folder the running database was opened from
  std::string DefaultDir;  // "default_dir": the data folder
  bool CanMove = false;    // "can_move": a move can be asked for while the service runs
  std::string Note;        // "note", left out when empty: why the last requested move failed
};
json::OrderedJson ToJSON(const DatabaseInfo& info);

// The NVR core's side of the database place; thread-safe.
class Database {
 public:
  virtual ~Database() = default;
  virtual api::DatabaseInfo DatabaseInfo() const = 0;
  // Asks for the database to be moved into `folder` (empty: the default
  // folder) at the next start, and for that restart. A refusal's text is
  // shown to the administrator.
  [[nodiscard]] virtual Status MoveDatabase(const Context& ctx, std::string_view folder) = 0;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- filled by the NVR core before Handler (borrowed; they outlive the server)
  store::Store* Store = nullptr;
  auth::Authenticator* Auth = nullptr;
  api::Info Info;            // only Version; the rest is filled per request
  HttpHandler Web;           // everything outside "/api/"; may be empty
  api::Network* Network = nullptr;  // may be absent
  std::string InitialPasswordFile;  // the one-time administrator password file
  bool WebSetup = false;            // first-start setup from the browser
  Clock Now = orvane::Now;          // tests drive it
  sysstats::Sampler* Stats = nullptr;  // the load history; may be absent

  // ---- program updates
  update::Manager* Updates = nullptr;  // may be absent

  // ---- cameras, storage, status and settings (borrowed; each may be absent)
  std::function<std::optional<api::ClockStatus>(std::string_view camera_id)> ClockStatus;
  const secrets::Box* Box = nullptr;    // seals camera passwords; needed by camera changes
  api::Ingest* Ingest = nullptr;
  storage::Storage* Storage = nullptr;
  storage::Mover* Mover = nullptr;
  std::function<json::OrderedJson()> Clients;  // the connected RTSPS players as a JSON list
  // Recordings, events, export and HLS playback (Storage above: where segment
  // files and snapshots lie). Whether the camera's stream is being recorded
  // now (ingest's Recording); may be empty (nothing is).
  std::function<bool(std::string_view camera_id, std::string_view stream)> Recording;
  // Camera controls: every call goes through the manager's Do; absent: 501.
  control::Manager* Controls = nullptr;
  // ---- host security and power, through the system helper (borrowed; each may be absent)
  api::SSHAccess* SSH = nullptr;
  api::Security* Security = nullptr;
  api::Power* Power = nullptr;
  // Ends when the service shuts down: a change that must outlive its
  // client's connection (automatic updates) runs under it.
  Context Lifetime;
  // ---- camera events: the live stream and triggers (absent: 503 / 501)
  events::Manager* Events = nullptr;
  Duration EventKeepalive = std::chrono::seconds(15);  // the stream's keepalive and re-check of its caller
  // A download (export, HLS part) whose client takes none of it for this
  // long is cut off.
  Duration StreamWriteLimit = std::chrono::seconds(30);
  // ---- attached drives (borrowed; may be absent: an empty list, changes 501)
  api::Drives* Drives = nullptr;
  // ---- the database place (borrowed; may be absent: moves answer 501)
  api::Database* Database = nullptr;
  // ---- camera detection and connection tests (set by the NVR core; each absent: 501)
  std::function<orvane::Result<detect::Result>(const Context&, const detect::Request&)> Detect;
  std::function<orvane::Result<std::vector<std::string>>(const Context&, const std::string& url, const std::string& user,
                                                         const std::string& password, const std::string& fingerprint)>
      Probe;
  std::function<orvane::Result<std::vector<std::string>>(const Context&, const std::string& url, const std::string& user,
                                                         const std::string& password, const std::string& stream)>
      ProbeBaichuan;
  std::function<Status(const Context&, const control::Target&)> CheckControls;

  // The complete handler: routes, the "/api/" catch-all, the web mount, and
  // the security headers around all of it. Call once, before serving.
  HttpHandler Handler();

  // The part of Handler that may answer on the HTTPS server's I/O thread
  // (HttpServer::Quick): the "/api/" catch-all, and the routes with a quick
  // form whose caller is known without the database. Call after Handler.
  QuickHandler Quick();
  // What the HTTPS server does with each request once its head is in
  // (HttpServer::Admit): the caller is checked before any body is read, an
  // outsider's body is read only as far as sign-in and setup take, and each
  // lane is shared out: camera calls per camera and per user, password
  // hashes per client address. Call after Handler.
  std::function<Admission(const Request& head, bool has_body, bool may_block)> Admit();
  // Cancels the re-indexing job and waits for it (its state ends "failed"
  // with the cancel text). Call before the store or the storage go; the
  // destructor does it too.
  void Close();

  // The time Handler was called (uptime).
  Time Started() const { return started_; }

  // ---- shared by the handlers of every endpoint file
  struct Impl;
  Impl& Internals() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
  Time started_{};
};

// A page for "/" until the web files are served (Web).
HttpHandler PlaceholderWeb();

// Time-zone helpers shared by GET info, the camera clock keeper and the settings check.
// The host's local zone name: TZ (without one leading ":"), else the zone the
// /etc/localtime link names, else "UTC".
std::string LocalZoneName();
// The empty name is valid (the local zone); "Local", absolute names and names
// with ".." are not; any other is valid when it names a TZif file of the
// host's zone folder (or a compiled-in zone).
bool ValidZone(std::string_view name);
// The same under another zone folder (tests).
bool ValidZoneIn(std::string_view name, const std::string& zone_root);
// The zone camera clocks are set in: the named zone when it loads, else the
// host's local zone with LocalZoneName (UTC when even that does not load).
std::pair<tz::Zone, std::string> CameraZone(std::string_view name);

}  // namespace orvane::api
