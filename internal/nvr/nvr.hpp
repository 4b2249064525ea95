// The NVR core: the one record that owns every component of the running
// service. Open builds it (database, settings, storage, master key, network
// record, authenticator, served certificate, first administrator); Run starts
// the servers and background tasks and stops them again in order; Close
// closes the database after Run has returned.
//
// One NVR per `serve` process. Open and Close run on the caller's thread;
// Run blocks until the service has stopped. The network operations
// (NetworkState, SetNetwork, SetCertificate) and DatabaseInfo/MoveDatabase
// are called by the API from its worker threads while Run runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/server.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/auth/limiter.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/control/control.hpp"
#include "internal/nvr/database.hpp"
#include "internal/nvr/network.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/nvr/helper_jobs.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"
#include "internal/tlsutil/current.hpp"

namespace orvane::net {
class Runtime;
class SwapListener;
}  // namespace orvane::net
namespace orvane::rtsps {
class Server;
}
namespace orvane::update {
class Helper;
}

namespace orvane::nvr {

inline constexpr std::string_view kInitialPasswordFile = "initial-admin-password.txt";
// The system helper's socket; without it the helper-backed features are off.
inline constexpr std::string_view kHelperSocket = "/run/orvane-nvr-disks.sock";
// Where the Linux installer keeps the program and records its last attempt.
inline constexpr std::string_view kProgramFile = "/usr/bin/orvane-nvr";
inline constexpr std::string_view kUpdateResultFile = "/run/orvane-nvr-update.json";

// The storage as the service builds it from the configuration, the settings
// and the stored locations; no primary folder when the settings say "no
// recordings folder". For the commands that work on recordings too.
[[nodiscard]] Result<std::unique_ptr<storage::Storage>> OpenStorage(const Context& ctx, const config::Config& cfg,
                                                                   const store::Settings& settings,
                                                                   store::Store& store);

// Where the database folder and the move stand, as the API shows them.
using DatabaseInfo = api::DatabaseInfo;

class NVR final : public api::Network, public api::Database {
 public:
  struct Options {
    std::string helper_socket{kHelperSocket};
    std::chrono::nanoseconds database_wait = std::chrono::minutes(10);
    // Ends the wait for a database on a drive that is not connected (an
    // interrupt during start-up).
    Context scope;
    // Asks the system helper to restart the service (a database move is
    // carried out by the next start); empty while there is no helper client.
    std::function<Status(const Context&)> restart;
    // Tests: fails the first administrator's creation.
    std::function<Status(store::User&)> create_user;
    // The self-updater, given by the command line under the Windows service
    // manager: the update backend when the helper's socket is missing.
    struct SelfUpdate {
      update::Helper* backend = nullptr;  // borrowed; outlives Run
      std::string result_file;            // its "update-result.json"
      std::string binary;                 // its program file
      std::function<void()> started;      // confirms a pending update
      std::chrono::nanoseconds started_after = std::chrono::seconds(30);
    };
    std::optional<SelfUpdate> self_update;
  };

  // Builds the record; see the class comment. Takes the data folder lock
  // first (ErrServiceRunning while another service holds it). Every failure
  // after the database opened closes it again; errors come unchanged.
  [[nodiscard]] static Result<std::unique_ptr<NVR>> Open(const config::Config& cfg, std::string version,
                                                          Options options);
  [[nodiscard]] static Result<std::unique_ptr<NVR>> Open(const config::Config& cfg, std::string version) {
    return Open(cfg, std::move(version), Options{});
  }
  ~NVR() override;
  NVR(const NVR&) = delete;
  NVR& operator=(const NVR&) = delete;

  // Closes the database; call after Run has returned.
  [[nodiscard]] Status Close();

  // Runs the service until `ctx` ends (no error) or the HTTPS server fails
  // ("https: %w"), then stops everything in order. Once per NVR.
  [[nodiscard]] Status Run(const Context& ctx);
  // Becomes ready once Run has started everything.
  std::shared_future<void> Ready() const { return ready_future_; }
  // The addresses the two listeners are bound to now; empty before Run opened them.
  std::string HTTPSAddr() const;
  std::string RTSPSAddr() const;

  // ---- the API's Network interface
  api::NetworkState NetworkState() override;
  [[nodiscard]] Status SetCertificate(const Context& ctx, std::optional<std::string> cert_pem,
                                      std::optional<std::string> key_pem) override;
  [[nodiscard]] Status SetNetwork(const Context& ctx, const store::Network& network) override;

  const config::Config Config;
  const std::string Version;
  store::Store& Store() { return *store_; }
  storage::Storage& Storage() { return *storage_; }
  auth::Authenticator& Auth() { return *auth_; }
  const secrets::Box& Box() const { return *box_; }
  tlsutil::Current& Cert() { return *cert_; }

  // ---- the API's Database interface
  nvr::DatabaseInfo DatabaseInfo() const override;
  // Asks for a move at the next start and for a restart through the system helper.
  [[nodiscard]] Status MoveDatabase(const Context& ctx, std::string_view folder) override;

  // ---- the hooks the components call back into the core
  // Stores what a camera's control protocol answered; never fails.
  void LearnedControl(std::string_view camera_id, std::string_view vendor, int port, std::string_view model,
                      std::string_view firmware);
  // ---- camera controls
  // The control Target of a stored camera, its password opened with the Box;
  // the store's ErrNotFound unchanged for an unknown camera.
  [[nodiscard]] Result<control::Target> ControlTarget(const Context& ctx, std::string_view camera_id);

  // Deletes expired tokens and audit entries older than 8760 h, at once and
  // then every `every`, until `ctx` ends.
  void Housekeeping(const Context& ctx, std::chrono::nanoseconds every = std::chrono::hours(1));
  // One pass of the above at `now`.
  void HousekeepingPass(const Context& ctx, Time now);

  const std::string& CertNote() const { return cert_note_; }
  const store::Network& StoredNetwork() const { return network_; }

 private:
  NVR(config::Config cfg, std::string version);
  Status BootstrapAdmin(const Context& ctx, const Options& options);
  struct Listening {
    std::unique_ptr<net::SwapListener> ln;
    std::string address;  // the one asked for: stored, or the configuration's after a fallback
    std::string note;
  };
  // Opens `stored`, or `configured` with a note when that cannot be opened.
  static Result<Listening> Listen(std::string_view name, const std::string& stored, const std::string& configured);
  bool HelperAvailable() const;

  std::unique_ptr<DataLock> lock_;
  std::unique_ptr<store::Store> store_;
  bool closed_ = false;
  std::unique_ptr<storage::Storage> storage_;
  std::optional<secrets::Box> box_;
  std::unique_ptr<auth::Limiter> limiter_;
  std::unique_ptr<auth::Authenticator> auth_;
  std::unique_ptr<tlsutil::Current> cert_;
  std::string db_dir_;
  std::string db_note_;
  std::string helper_socket_;
  helper::Client helper_;
  std::unique_ptr<nvr::Mounter> mounter_;  // built by Open, run by Run
  std::function<Status(const Context&)> restart_;
  std::optional<Options::SelfUpdate> self_update_;

  std::promise<void> ready_;
  std::shared_future<void> ready_future_ = ready_.get_future().share();
  std::once_flag ready_once_;

  mutable std::mutex net_mu_;  // the network lock: the fields below, the listeners and certificate swaps
  store::Network network_;
  std::string cert_note_;
  std::string https_using_, rtsps_using_;  // the addresses asked for, stored or fallen back
  std::string https_note_, rtsps_note_;
  std::unique_ptr<net::SwapListener> http_ln_, rtsps_ln_;

  // Made by Run; live until the NVR goes.
  std::unique_ptr<net::Runtime> runtime_;
  std::unique_ptr<rtsps::Server> rtsps_;
};

// The settings readers of the mover and the archiver: the stored values at
// every call, the built-in defaults when the settings cannot be read.
double StoredMinFreePercent(store::Store& store);
int StoredArchiveDays(store::Store& store);

// Where the HTTPS server's own error messages go: the process log, without
// failed TLS handshakes.
void HttpsErrorLog(std::string_view message);

// Makes a recordings folder that the configuration names ready, when it lies
// in the data folder (created) or exists without its marker.
[[nodiscard]] Status PrepareConfigFolder(const config::Config& cfg);

}  // namespace orvane::nvr
