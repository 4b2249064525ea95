/*
 * Brings the service's state up in a fixed order and looks after its database, first administrator
 * and camera control records. NVR::Open takes the data lock, checks once for drives to mount,
 * opens the database, then sets up storage, the secrets box, network record, certificate and
 * administrator, each step building on the earlier ones. A failure on the way closes the database
 * again. MoveDatabase only leaves a request and restarts the service; the move belongs to the next
 * Open. Housekeeping repeats its pass until its context ends.
 */
#include "internal/nvr/nvr.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "internal/auth/password.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/scope_guard.hpp"
#include "internal/base/text.hpp"
#include "internal/net/listener.hpp"
#include "internal/net/runtime.hpp"
#include "internal/rtsps/server.hpp"

namespace orvane::nvr {
namespace {

// True when the service has no recordings folder: marked so before, or
// nothing names one and the default folder is not usable.
bool NoRecordingsDir(const config::Config& cfg, const store::Settings& settings) {
  if (settings.NoRecordingsDir) return true;
  // A folder named in the settings or the config file still counts as set while it is unavailable;
  // only an unusable default counts as none.
  return settings.RecordingsDir.empty() && cfg.RecordingsDirDefault && !storage::Available(cfg.RecordingsDir);
}

// stat follows symbolic links, so a link to a folder counts; a path that can't be examined does
// not.
bool IsFolder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Leaves the default folder alone, creates and prepares one inside the data folder, and prepares
// one elsewhere only if it exists already. A missing folder elsewhere is not created: with its
// drive unmounted, it would land on the disk beneath the mount point.
Status PrepareConfigFolder(const config::Config& cfg) {
  if (cfg.RecordingsDirDefault) return {};
  const std::string& dir = cfg.RecordingsDir;
  if (path::IsWithin(cfg.DataDir, dir)) {
    ORVANE_TRY(MkdirAll(dir, 0700));
    return storage::Prepare(dir);
  }
  if (!storage::Available(dir) && IsFolder(dir)) {
    Log("preparing {} as the recordings folder", dir);
    return storage::Prepare(dir);
  }
  return {};
}

// Falls back to the default when the settings can't be read, so the caller always gets a number
// and never sees the failure.
double StoredMinFreePercent(store::Store& store) {
  auto s = store.Settings(Background());
  return s ? s->MinFreePercent : store::DefaultSettings.MinFreePercent;
}

int StoredArchiveDays(store::Store& store) {
  auto s = store.Settings(Background());
  return s ? s->ArchiveAfterDays : store::DefaultSettings.ArchiveAfterDays;
}

NVR::NVR(config::Config cfg, std::string version) : Config(std::move(cfg)), Version(std::move(version)) {}

NVR::~NVR() { (void)Close(); }

Result<std::unique_ptr<storage::Storage>> OpenStorage(const Context& ctx, const config::Config& cfg,
                                                     const store::Settings& settings, store::Store& store) {
  auto out = std::make_unique<storage::Storage>(cfg.RecordingsDir, settings.RecordingsDir);
  if (settings.NoRecordingsDir) out->Clear();
  ORVANE_TRY_ASSIGN(auto rows, store.Locations(ctx));
  std::vector<storage::Location> locations;
  // Disabled locations are passed on too, with their flag.
  for (const auto& r : rows) locations.push_back({.ID = r.ID, .Path = r.Path, .Role = r.Role, .Enabled = r.Enabled});
  out->SetLocations(locations);
  return out;
}

// Each failing step returns at once and the unfinished NVR is destroyed, so its destructor must
// cope with members that were never set; Close does nothing without a store.
Result<std::unique_ptr<NVR>> NVR::Open(const config::Config& cfg, std::string version, Options options) {
  std::unique_ptr<NVR> n(new NVR(cfg, std::move(version)));
  n->helper_socket_ = options.helper_socket;
  n->restart_ = options.restart;
  n->helper_.Socket = n->helper_socket_;
  // The client is copied into the function here, so its socket has to be set before this line.
  if (!n->restart_) n->restart_ = [client = n->helper_](const Context& c) { return client.Restart(c); };
  n->self_update_ = options.self_update;
  const Context ctx = Background();  // the store calls of the start run without a deadline
  ORVANE_TRY_ASSIGN(n->lock_, DataLock::Acquire(cfg.DataDir));
  // Before the database: it or the recordings folder may be on a drive
  // plugged in just now.
  n->mounter_ = std::make_unique<Mounter>(HelperCalls::ForClient(n->helper_));
  n->mounter_->Check(options.scope);

  ORVANE_TRY_ASSIGN(Opened opened,
                    OpenDatabase(options.scope, cfg, {.wait = options.database_wait, .carry_out_move = true}));
  n->store_ = std::move(opened.store);
  n->db_note_ = std::move(opened.note);
  // From here on every failure closes the database before it is returned.
  ScopeGuard close_db([&] {
    (void)n->store_->Close();
    // Without a store, the destructor's Close has nothing left to close a second time.
    n->store_.reset();
  });
  store::Store& st = *n->store_;

  ORVANE_TRY_ASSIGN(n->db_dir_, DatabaseDir(cfg));
  ORVANE_TRY_ASSIGN(store::Settings settings, st.Settings(ctx));
  ORVANE_TRY(PrepareConfigFolder(cfg));
  const bool no_folder = NoRecordingsDir(cfg, settings);
  // Stored, so that the answer lasts: at later starts the mark alone decides, even if the default
  // folder has become usable by then.
  if (no_folder && !settings.NoRecordingsDir) {
    settings.NoRecordingsDir = true;
    ORVANE_TRY(st.SaveSettings(ctx, settings));
  }
  ORVANE_TRY_ASSIGN(n->storage_, OpenStorage(ctx, cfg, settings, st));
  // A missing recordings folder is only a warning; the start goes on without recording.
  if (auto [dir, available] = n->storage_->RecordDir(); !available) {
    Log("warning: not recording until a folder is there: {}", available.error().what());
  }

  ORVANE_TRY_ASSIGN(n->box_, secrets::LoadOrCreate(path::Join({cfg.DataDir, "master.key"})));
  // Needs the box, because importing a certificate from the config file seals its key.
  ORVANE_TRY_ASSIGN(n->network_, ImportNetwork(ctx, st, *n->box_, cfg));
  n->limiter_ = std::make_unique<auth::Limiter>();
  n->auth_ = std::make_unique<auth::Authenticator>(st, *n->limiter_);

  ORVANE_TRY_ASSIGN(auto cert, LoadCertificate(ctx, st, *n->box_, cfg.DataDir, n->network_));
  n->cert_ = std::make_unique<tlsutil::Current>(std::move(cert.first));
  n->cert_note_ = std::move(cert.second);

  ORVANE_TRY(n->BootstrapAdmin(ctx, options));
  // From here the NVR closes the database itself, through Close or its destructor.
  close_db.Cancel();
  return n;
}

// Creates the administrator only in a database without users. Otherwise it just tidies up: the
// password file stays while admin must still change the password, and is removed once that is done
// or no admin is found.
Status NVR::BootstrapAdmin(const Context& ctx, const Options& options) {
  const std::string file = path::Join({Config.DataDir, kInitialPasswordFile});
  ORVANE_TRY_ASSIGN(std::int64_t users, store_->UserCount(ctx));
  if (users > 0) {
    auto admin = store_->UserByName(ctx, "admin");
    if (!admin || !admin->MustChangePassword) ::unlink(file.c_str());
    return {};
  }
  ORVANE_TRY_ASSIGN(std::string password, auth::GeneratePassword());
  ORVANE_TRY_ASSIGN(std::string hash, auth::HashPassword(password));
  // The file comes first, as a fresh owner-only file: an administrator whose
  // one-time password never reached the disk could not sign in at all.
  ORVANE_TRY(WriteFileAtomic(file, password + "\n", 0600));
  store::User admin{.Username = "admin", .PasswordHash = hash, .Role = "admin", .MustChangePassword = true};
  // create_user, when set, takes the place of the store call.
  Status created = options.create_user ? options.create_user(admin) : store_->CreateUser(ctx, admin);
  // Without the account the password in the file opens nothing, so the file goes as well.
  if (!created) {
    ::unlink(file.c_str());
    return created;
  }
  if (Config.WebSetup) {
    Log("created administrator \"admin\"; choose its password in the web page, or sign in with the one-time "
        "password in {}",
        file);
  } else {
    Log("created administrator \"admin\"; its one-time password is in {} (you must change it at first sign-in)", file);
  }
  return {};
}

// May be called repeatedly: closed_ is set before the store is closed, so the destructor after an
// explicit Close does nothing, even if that Close failed.
Status NVR::Close() {
  if (!store_ || closed_) return {};
  closed_ = true;
  return store_->Close();
}

nvr::DatabaseInfo NVR::DatabaseInfo() const {
  return {.Dir = db_dir_, .DefaultDir = Config.DataDir, .CanMove = HelperAvailable(), .Note = db_note_};
}

// Looks for the socket at each call, so the answer can change while the service runs.
bool NVR::HelperAvailable() const { return restart_ && Exists(helper_socket_); }

// Moves nothing itself: it checks the target, writes the request and asks for a restart, after
// which Open calls OpenDatabase with carry_out_move. An empty folder means the data folder, so
// with the database in /mnt/db an empty text asks for it to come back.
Status NVR::MoveDatabase(const Context& ctx, std::string_view folder_text) {
  if (!HelperAvailable()) {
    return Fail("the database can only be moved here with the service stopped: orvane-nvr database move");
  }
  const std::string folder = folder_text.empty() ? Config.DataDir : std::string(folder_text);
  if (folder == db_dir_) return Fail("the database is there already");
  ORVANE_TRY(CheckWritable(folder));
  if (Exists(path::Join({folder, kDatabaseFile}))) return Fail(fmt::format("{} holds a database already", folder));
  ORVANE_TRY(RequestDatabaseMove(Config, folder));
  auto [rctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  // When the restart fails the request is withdrawn; left in place, it would move the database at
  // some later start although the caller was told of a failure.
  if (auto s = restart_(rctx); !s) {
    cancel();
    ::unlink(path::Join({Config.DataDir, kMoveFile}).c_str());
    return s;
  }
  cancel();
  return {};
}

// Stores what was learned about a camera, so that ControlTarget can hand out its vendor and port
// later. A failed save is only logged.
void NVR::LearnedControl(std::string_view camera_id, std::string_view vendor, int port, std::string_view model,
                         std::string_view firmware) {
  if (auto s = store_->SetCameraControl(Background(), camera_id, vendor, model, firmware, port); !s) {
    Log("controls: storing {}'s protocol: {}", camera_id, s.error().what());
    return;
  }
  Log("controls: {} answers as {} on port {} ({}, firmware {})", camera_id, vendor, port, model, firmware);
}

Result<control::Target> NVR::ControlTarget(const Context& ctx, std::string_view camera_id) {
  ORVANE_TRY_ASSIGN(const store::Camera cam, store_->Camera(ctx, camera_id));
  std::string password;
  // A camera without a password has nothing sealed to open, and its target carries an empty one.
  if (!cam.Password.empty()) {
    ORVANE_TRY_ASSIGN(password, box_->Open(cam.Password));
  }
  return control::Target{.URL = cam.MainURL,
                         .SubURL = cam.SubURL,
                         .Username = cam.Username,
                         .Password = std::move(password),
                         .Vendor = cam.Vendor,
                         .Port = cam.ControlPort,
                         .Model = cam.Model,
                         .Firmware = cam.Firmware};
}

// Expired tokens go by the given time, audit entries once they are older than 8760 hours, which is
// 365 days.
void NVR::HousekeepingPass(const Context& ctx, Time now) {
  // Failures are not reported: the next pass tries again.
  (void)store_->DeleteExpiredTokens(ctx, now);
  (void)store_->PruneAudit(ctx, now - std::chrono::hours(8760));
}

// The first pass runs at once. The wait starts when a pass has ended, so passes never overlap.
void NVR::Housekeeping(const Context& ctx, std::chrono::nanoseconds every) {
  do {
    HousekeepingPass(ctx, Now());
  } while (ctx.Wait(every));
}

}  // namespace orvane::nvr
