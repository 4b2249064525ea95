/*
 * Opens the service core on fresh temporary folders and checks what a start leaves behind: files
 * and their modes, stored rows and log lines. Restart behaviour is tested by opening the same
 * folder again, which works only after the earlier NVR has given up its data folder lock. Further
 * tests call the housekeeping pass, the camera hooks, the settings readers and the database calls
 * directly on an opened NVR, some of them again after Close to reach the failure paths. Run is not
 * called, so no listener opens and no background task interferes with the rows being checked.
 */
#include "internal/nvr/nvr.hpp"

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/auth/password.hpp"
#include "internal/base/json.hpp"
#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/store/sqlite3_testing.hpp"

namespace orvane::nvr {
namespace {

using store::testing::TempDir;

// Collects the process log while it lives.
class LogCapture {
 public:
  // The sink belongs to the whole process, so a capture must exist before the call whose lines it
  // should hold. Tests that check start-up messages therefore create it ahead of Open.
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // A prefix such as "2026/12/01 10:00:00 " is 19 characters and a space. A line shorter than
      // 20 characters would make substr throw.
      lines_.emplace_back(line.substr(20));  // without the date and time
    });
  }
  // The sink's lambda holds this, so it must be gone before the mutex and the lines are destroyed.
  // An empty sink is set, not the previous one, so captures cannot be nested.
  ~LogCapture() { SetLogSink({}); }
  // Compares whole lines; for a message whose end varies, search the text from All instead.
  bool Has(const std::string& line) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// An empty recordings_dir stands for a configuration that names no folder: the path becomes
// data_dir + "/recordings" and RecordingsDirDefault is set. Any other value counts as the
// administrator's choice, which Open tries to prepare. Port 0 would let the system pick a free
// port, so no fixed port is claimed.
config::Config ConfigIn(const std::string& data_dir, const std::string& recordings_dir = "") {
  config::Config cfg;
  cfg.DataDir = data_dir;
  cfg.RecordingsDir = recordings_dir.empty() ? data_dir + "/recordings" : recordings_dir;
  cfg.RecordingsDirDefault = recordings_dir.empty();
  cfg.HTTPSAddress = "127.0.0.1:0";
  cfg.RTSPSAddress = "127.0.0.1:0";
  return cfg;
}

// Gives 0 when the path cannot be read, so a comparison with 0600 or 0700 also fails for a missing
// file. The mask drops the file type and keeps the nine permission bits.
unsigned ModeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Open, FirstStartOnAnEmptyDataFolder) {
  TempDir tmp;
  LogCapture log;
  const auto cfg = ConfigIn(tmp.File("data"));
  auto n = NVR::Open(cfg, "2026.12.1");
  ASSERT_TRUE(n) << n.error().what();
  const std::string pw_file = cfg.DataDir + "/initial-admin-password.txt";

  EXPECT_EQ(ModeOf(cfg.DataDir), 0700u);
  EXPECT_TRUE(Exists(cfg.DataDir + "/master.key"));
  EXPECT_TRUE(Exists(cfg.DataDir + "/server.crt"));
  EXPECT_FALSE(Exists(cfg.RecordingsDir)) << "the default folder is never made";
  // The default path is not taken as a chosen folder: the settings record that there is none, and
  // the storage opens with an empty Dir.
  auto settings = (*n)->Store().Settings(Background());
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->NoRecordingsDir);
  EXPECT_EQ((*n)->Storage().Dir(), "");
  EXPECT_NE(log.All().find("warning: not recording until a folder is there: "), std::string::npos) << log.All();
  EXPECT_TRUE(log.Has("created administrator \"admin\"; its one-time password is in " + pw_file +
                      " (you must change it at first sign-in)"))
      << log.All();

  EXPECT_EQ(ModeOf(pw_file), 0600u);
  auto text = ReadFile(pw_file);
  ASSERT_TRUE(text);
  // A password of 20 characters and the newline make 21 bytes. The newline is not part of the
  // password, so it is cut off before the hash is verified below.
  ASSERT_EQ(text->size(), 21u);
  EXPECT_EQ(text->back(), '\n');
  auto admin = (*n)->Store().UserByName(Background(), "admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Role, "admin");
  EXPECT_TRUE(admin->MustChangePassword);
  EXPECT_TRUE(auth::VerifyPassword(admin->PasswordHash, text->substr(0, 20)));
  auto network = (*n)->Store().Network(Background());
  // Two checks: the first that the read succeeded, the second that Open has stored a network
  // record at all.
  ASSERT_TRUE(network && *network);
  EXPECT_EQ((*network)->HTTPSAddress, "127.0.0.1:0");
  EXPECT_TRUE((*n)->Cert().Load()->Generated);
  EXPECT_TRUE(log.Has("imported the listen addresses and TLS settings from the config file; change them under "
                      "Settings → Network from now on"));
}

TEST(Open, TheDataFolderIsHeldByOneService) {
  TempDir tmp;
  const auto cfg = ConfigIn(tmp.File("data"));
  auto first = NVR::Open(cfg, "v");
  ASSERT_TRUE(first) << first.error().what();
  // The lock must also refuse a second holder within the same process, not just another process.
  auto second = NVR::Open(cfg, "v");
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrServiceRunning));
  // Close ends the use of the database and reset destroys the record that owns the lock; after
  // both, the folder can be opened again.
  ASSERT_TRUE((*first)->Close());
  first->reset();
  EXPECT_TRUE(NVR::Open(cfg, "v"));
}

TEST(Open, ThePasswordFileAtRestart) {
  struct Case {
    const char* name;
    std::function<void(store::Store&)> change;  // done between the two starts
    bool kept;
  };
  const Case cases[] = {
      {"admin must still change its password", [](store::Store&) {}, true},
      {"admin changed its password",
       [](store::Store& st) {
         auto u = st.UserByName(Background(), "admin");
         u->MustChangePassword = false;
         ASSERT_TRUE(st.UpdateUser(Background(), *u));
       },
       false},
      {"no user admin any more",
       [](store::Store& st) {
         // The new administrator is added before the old one goes, so the next start finds a user
         // and has no reason to create one. The password file then belongs to nobody and is
         // removed.
         store::User other{.Username = "boss", .PasswordHash = "x", .Role = "admin"};
         ASSERT_TRUE(st.CreateUser(Background(), other));
         ASSERT_TRUE(st.DeleteUser(Background(), st.UserByName(Background(), "admin")->ID));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto cfg = ConfigIn(tmp.File("data"));
    {
      // The inner block destroys the first NVR, and with it the lock, before the second start on
      // the same folder.
      auto n = NVR::Open(cfg, "v");
      ASSERT_TRUE(n) << n.error().what();
      c.change((*n)->Store());
    }
    auto n = NVR::Open(cfg, "v");
    ASSERT_TRUE(n) << n.error().what();
    EXPECT_EQ(Exists(cfg.DataDir + "/initial-admin-password.txt"), c.kept);
    // In the last case the one user is "boss"; in the others it is still "admin".
    EXPECT_EQ(*(*n)->Store().UserCount(Background()), 1) << "no second administrator";
  }
}

TEST(Open, APasswordFileIsWrittenFreshBeforeTheAdministratorExists) {
  TempDir tmp;
  const auto cfg = ConfigIn(tmp.File("data"));
  const std::string pw_file = cfg.DataDir + "/initial-admin-password.txt";
  ASSERT_TRUE(MkdirAll(cfg.DataDir, 0700));
  // Mode 0644 matters here: the 0600 seen later proves that neither the old text nor its
  // permissions are carried over.
  ASSERT_TRUE(WriteFile(pw_file, "an old, readable file\n", 0644));

  // The creation fails after the file was written: the file goes again, and
  // the next start makes both anew.
  bool saw_file = false;
  // The hook runs between the writing of the file and the creation of the user, the one moment at
  // which their order can be observed. It notes the mode, then fails the start.
  auto failed = NVR::Open(cfg, "v", {.create_user = [&](store::User&) -> Status {
                                       saw_file = ModeOf(pw_file) == 0600u;
                                       return Fail("disk full");
                                     }});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "disk full");
  EXPECT_TRUE(saw_file) << "the file is in place, owner-only, before the user is created";
  EXPECT_FALSE(Exists(pw_file));

  auto n = NVR::Open(cfg, "v");  // the lock and the database were released
  ASSERT_TRUE(n) << n.error().what();
  EXPECT_EQ(ModeOf(pw_file), 0600u);
  auto admin = (*n)->Store().UserByName(Background(), "admin");
  ASSERT_TRUE(admin);
  // The file and the stored hash must come from the same start; a file left from the failed one
  // would not verify.
  EXPECT_TRUE(auth::VerifyPassword(admin->PasswordHash, ReadFile(pw_file)->substr(0, 20)));
}

TEST(Open, WebSetupNamesTheWebPage) {
  TempDir tmp;
  LogCapture log;
  auto cfg = ConfigIn(tmp.File("data"));
  cfg.WebSetup = true;
  ASSERT_TRUE(NVR::Open(cfg, "v"));
  EXPECT_TRUE(log.Has("created administrator \"admin\"; choose its password in the web page, or sign in with the "
                      "one-time password in " +
                      cfg.DataDir + "/initial-admin-password.txt"))
      << log.All();
}

TEST(PrepareConfigFolder, InsideTheDataFolderOrExistingWithoutMarker) {
  TempDir tmp;
  const std::string data = tmp.File("data");
  ASSERT_TRUE(MkdirAll(data, 0700));
  ASSERT_TRUE(MkdirAll(tmp.File("outside"), 0755));
  // prepared means that the folder is usable for recordings afterwards; logged means that the
  // message about preparing it was written, which is expected only for a folder outside the data
  // folder.
  struct Case {
    std::string folder;
    bool prepared;
    bool logged;
  };
  const Case cases[] = {
      {data + "/rec/a", true, false},    // inside: created with its parents
      {data, true, false},               // the data folder itself counts as inside
      {tmp.File("data2/rec"), false, false},  // a sibling whose name starts alike is outside
      {tmp.File("outside"), true, true},      // outside, existing, no marker
      {tmp.File("missing"), false, false},    // outside and missing: left alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // A fresh capture for each case, so a line from an earlier case cannot satisfy this one.
    LogCapture log;
    auto cfg = ConfigIn(data, c.folder);
    ASSERT_TRUE(PrepareConfigFolder(cfg));
    EXPECT_EQ(storage::Available(c.folder).has_value(), c.prepared);
    EXPECT_EQ(log.Has("preparing " + c.folder + " as the recordings folder"), c.logged) << log.All();
  }
  // Left by the first case: the parent made on the way to rec/a is owner-only as well.
  EXPECT_EQ(ModeOf(data + "/rec"), 0700u);
  EXPECT_FALSE(Exists(tmp.File("data2")));
}

TEST(Open, ARecordingsFolderThatCannotBePreparedStopsTheStartAndClosesTheDatabase) {
  TempDir tmp;
  const std::string data = tmp.File("data");
  ASSERT_TRUE(MkdirAll(data, 0700));
  ASSERT_TRUE(WriteFile(data + "/rec", "a file, not a folder", 0600));
  // The path lies inside the data folder, so Open tries to create it and fails on the regular
  // file. By then the database is open, which makes this a test of the cleanup.
  auto n = NVR::Open(ConfigIn(data, data + "/rec"), "v");
  ASSERT_FALSE(n);
  // Closed: the lock is free and the database opens again.
  auto again = NVR::Open(ConfigIn(data), "v");
  EXPECT_TRUE(again) << again.error().what();
}

TEST(Housekeeping, DropsExpiredTokensAndYearOldAuditEntries) {
  TempDir tmp;
  auto n = NVR::Open(ConfigIn(tmp.File("data")), "v");
  ASSERT_TRUE(n) << n.error().what();
  store::Store& st = (*n)->Store();
  // The passes take their time as an argument, so a year can go by without waiting. The tokens lie
  // 1 ms before and 1 h after this moment.
  const Time now = Now();
  const auto admin = *st.UserByName(Background(), "admin");
  store::Token old{.UserID = admin.ID, .Hash = "a", .Kind = "session", .ExpiresAt = now - std::chrono::milliseconds(1)};
  store::Token live{.UserID = admin.ID, .Hash = "b", .Kind = "session", .ExpiresAt = now + std::chrono::hours(1)};
  ASSERT_TRUE(st.CreateToken(Background(), old));
  ASSERT_TRUE(st.CreateToken(Background(), live));
  ASSERT_TRUE(st.Audit(Background(), "admin", "local", "test", "entry"));

  (*n)->HousekeepingPass(Background(), now);
  EXPECT_FALSE(st.TokenByHash(Background(), "a"));
  EXPECT_TRUE(st.TokenByHash(Background(), "b"));
  (*n)->HousekeepingPass(Background(), now + std::chrono::hours(24 * 364));
  // The limit of 8760 h is 365 days. The entry is stamped when written, slightly after now, and a
  // day's margin on either side absorbs that.
  EXPECT_EQ(st.AuditLog(Background(), 0, 10)->size(), 1u) << "364 days old: kept";
  (*n)->HousekeepingPass(Background(), now + std::chrono::hours(24 * 366));
  EXPECT_EQ(st.AuditLog(Background(), 0, 10)->size(), 0u) << "366 days old: gone";
}

TEST(Hooks, SettingsReadersFallBackToTheDefaults) {
  TempDir tmp;
  auto n = NVR::Open(ConfigIn(tmp.File("data")), "v");
  ASSERT_TRUE(n) << n.error().what();
  store::Store& st = (*n)->Store();
  auto s = *st.Settings(Background());
  // Both values differ from the defaults 5 and 0 checked below, so a reader that ignored the store
  // would be noticed.
  s.MinFreePercent = 12.5;
  s.ArchiveAfterDays = 7;
  ASSERT_TRUE(st.SaveSettings(Background(), s));
  EXPECT_EQ(StoredMinFreePercent(st), 12.5);
  EXPECT_EQ(StoredArchiveDays(st), 7);
  // The Store object outlives Close, so st stays valid, but its reads now fail and the readers
  // fall back.
  ASSERT_TRUE((*n)->Close());
  EXPECT_EQ(StoredMinFreePercent(st), 5);
  EXPECT_EQ(StoredArchiveDays(st), 0);
}

TEST(Hooks, LearnedControlStoresWhatTheCameraAnswered) {
  TempDir tmp;
  auto n = NVR::Open(ConfigIn(tmp.File("data")), "v");
  ASSERT_TRUE(n) << n.error().what();
  store::Camera cam{.ID = "door", .Name = "Door", .Enabled = true, .MainURL = "rtsp://192.0.2.1/"};
  ASSERT_TRUE((*n)->Store().CreateCamera(Background(), cam));
  LogCapture log;
  (*n)->LearnedControl("door", "onvif", 8000, "DS-2CD", "V5.7");
  auto got = (*n)->Store().Camera(Background(), "door");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Vendor, "onvif");
  EXPECT_EQ(got->ControlPort, 8000);
  EXPECT_EQ(got->Model, "DS-2CD");
  EXPECT_EQ(got->Firmware, "V5.7");
  EXPECT_TRUE(log.Has("controls: door answers as onvif on port 8000 (DS-2CD, firmware V5.7)")) << log.All();
  // LearnedControl returns nothing, so after this the log is the only sign that storing failed.
  ASSERT_TRUE((*n)->Close());
  (*n)->LearnedControl("door", "onvif", 80, "m", "f");  // the store fails: logged, never thrown
  EXPECT_NE(log.All().find("controls: storing door's protocol: "), std::string::npos) << log.All();
}

TEST(Hooks, ControlTargetOpensThePassword) {
  TempDir tmp;
  auto n = NVR::Open(ConfigIn(tmp.File("data")), "v");
  ASSERT_TRUE(n) << n.error().what();
  // Sealed with this NVR's own Box, since ControlTarget opens the password with the same key.
  auto sealed = (*n)->Box().Seal("s3cret");
  ASSERT_TRUE(sealed);
  store::Camera cam{.ID = "door", .Name = "Door", .Enabled = true, .MainURL = "rtsp://192.0.2.1/main",
                    .SubURL = "rtsp://192.0.2.1/sub", .Username = "admin", .Password = *sealed};
  ASSERT_TRUE((*n)->Store().CreateCamera(Background(), cam));
  // The argument order here is vendor, model, firmware, port, while LearnedControl takes the port
  // before the model.
  ASSERT_TRUE((*n)->Store().SetCameraControl(Background(), "door", "reolink", "RLC", "v3", 443));
  auto t = (*n)->ControlTarget(Background(), "door");
  ASSERT_TRUE(t) << t.error().what();
  EXPECT_EQ(t->URL, "rtsp://192.0.2.1/main");
  EXPECT_EQ(t->SubURL, "rtsp://192.0.2.1/sub");
  EXPECT_EQ(t->Username, "admin");
  EXPECT_EQ(t->Password, "s3cret");
  EXPECT_EQ(t->Vendor, "reolink");
  EXPECT_EQ(t->Port, 443);
  EXPECT_EQ(t->Model, "RLC");
  EXPECT_EQ(t->Firmware, "v3");

  auto missing = (*n)->ControlTarget(Background(), "attic");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), store::ErrNotFound));

  // A password that the Box cannot open must fail the call, not reach the camera as it stands.
  store::Camera broken{.ID = "yard", .Name = "Yard", .MainURL = "rtsp://192.0.2.2/", .Password = "not sealed"};
  ASSERT_TRUE((*n)->Store().CreateCamera(Background(), broken));
  EXPECT_FALSE((*n)->ControlTarget(Background(), "yard"));
  ASSERT_TRUE((*n)->Close());
}

TEST(Hooks, HttpsErrorLogDropsHandshakeFailures) {
  LogCapture log;
  HttpsErrorLog("");
  HttpsErrorLog("http: TLS handshake error from 192.0.2.7:51234: EOF");
  HttpsErrorLog("http: panic serving 192.0.2.7:51234: boom");
  // The exact comparison also proves that the empty message and the handshake failure left no
  // line.
  EXPECT_EQ(log.All(), "http: panic serving 192.0.2.7:51234: boom\n");
}

TEST(Network, ListenErrorHintsAtPortsBelow1024) {
  const Error denied = NewError("listen tcp :443: bind: Permission denied");
  EXPECT_EQ(ListenError(denied).what(),
            "listen tcp :443: bind: Permission denied (ports below 1024 need permission: on the Raspberry Pi image, "
            "restart the NVR once after updating to a version that has it, under Settings → System; elsewhere run "
            "the service as root or give it CAP_NET_BIND_SERVICE)");
  // The hint is wrapped around the original error, so callers can still match it with Is.
  EXPECT_TRUE(Is(ListenError(denied), denied));
  const Error in_use = NewError("listen tcp :8443: bind: Address already in use");
  EXPECT_EQ(ListenError(in_use).what(), in_use.what());
}

TEST(DatabaseInfo, WithoutTheSystemHelperAMoveIsRefused) {
  TempDir tmp;
  // A socket path in the temporary folder keeps the result the same on a machine where the real
  // helper is installed.
  auto n = NVR::Open(ConfigIn(tmp.File("data")), "v", {.helper_socket = tmp.File("no.sock")});
  ASSERT_TRUE(n) << n.error().what();
  auto info = (*n)->DatabaseInfo();
  EXPECT_EQ(info.Dir, tmp.File("data"));
  EXPECT_EQ(info.DefaultDir, tmp.File("data"));
  EXPECT_FALSE(info.CanMove);
  // With no move pending, the JSON has just these three keys, in this order.
  EXPECT_EQ(json::Dump(ToJSON(info)),
            "{\"dir\":\"" + tmp.File("data") + "\",\"default_dir\":\"" + tmp.File("data") + "\",\"can_move\":false}");
  auto s = (*n)->MoveDatabase(Background(), tmp.File("x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(),
            "the database can only be moved here with the service stopped: orvane-nvr database move");
}

}  // namespace
}  // namespace orvane::nvr
