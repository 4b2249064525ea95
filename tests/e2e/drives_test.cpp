// Drives through the real system helper: a loop device plays USB drive "sdx"
// in a namespace whose /sys/block, /dev, /run/udev and /media are the test's
// own (tests/peers/fake_udev.sh keeps them as udev would), so the real
// wipefs, sfdisk, mkfs.ext4, mount and fstrim work on the loop file and on
// nothing else.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/api_testing.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/nvr/drives.hpp"
#include "internal/storage/storage.hpp"
#include "internal/testing/wait.hpp"
#include "tests/e2e/host_ns.hpp"
#include "tests/e2e/process.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::int64_t kDriveBytes = 64 << 20;
constexpr const char* kSerial = "ORVTEST1";

// A tmpfs /dev still needs what every program opens.
constexpr const char* kDevNodes =
    "mknod -m 666 /dev/null c 1 3\nmknod -m 666 /dev/zero c 1 5\nmknod -m 666 /dev/full c 1 7\n"
    "mknod -m 666 /dev/random c 1 8\nmknod -m 666 /dev/urandom c 1 9\nln -s /proc/self/fd /dev/fd\n";

HostOptions DriveHost() {
  return {.overlays = {"/etc", "/usr/bin"},
          .tmpfs = {"/run", "/dev", "/media", "/sys/block", "/mnt"},
          .setup = kDevNodes};
}

std::string Trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

class DrivesE2E : public ::testing::Test {
 protected:
  virtual HostOptions Options() const { return DriveHost(); }

  void SetUp() override {
    if (const std::string gap = PrivilegeGap(Options()); !gap.empty()) GTEST_SKIP() << gap;
    for (const char* tool : {"losetup", "wipefs", "sfdisk", "mkfs.ext4", "blkid", "partx", "fstrim", "mknod"})
      if (testing::FindOnPath(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/deps)";
    // A recognisable pattern, so that a refused format shows as an unchanged digest.
    std::string pattern;
    for (int i = 0; i < 4096; ++i) pattern += static_cast<char>(i * 7);
    ASSERT_TRUE(WriteFile(dir_.File("drive.img"), pattern, 0600));
    ASSERT_EQ(::truncate(dir_.File("drive.img").c_str(), kDriveBytes), 0);
    Attach();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(MkdirAll(dir_.File("ns"), 0700));
    ns_.emplace(dir_.File("ns"), Options());
    ASSERT_EQ(ns_->error(), "");
    host_.emplace(*ns_, ORVANE_BINARY, ORVANE_STUB_SYSTEMCTL);
    ASSERT_EQ(host_->error(), "") << host_->Log();
    ASSERT_TRUE(ns_->Install(ORVANE_FAKE_UDEV, "/usr/bin/udevadm", 0755));
    const std::string unit = ReadFile(ORVANE_STUB_MOUNT_UNIT).value_or("");
    ASSERT_FALSE(unit.empty());
    host_->SetSystemctl("on-start", unit, 0755);
    host_->SetSystemctl("on-stop", unit, 0755);
    Plug();
  }
  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      (void)service_->Wait(60s);
      service_.reset();
    }
    host_.reset();
    ns_.reset();  // its mounts of the loop go with it
    if (!loop_.empty()) testing::Run({"losetup", "-d", loop_});
  }

  // The loop file attached as a new device: a new disk sequence number, as a
  // drive pulled and plugged in again gets.
  void Attach() {
    auto r = testing::Run({"losetup", "--find", "--show", "--partscan", dir_.File("drive.img")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    loop_ = Trimmed(r.out);
  }
  void Plug() {
    auto r = ns_->Run({"udevadm", "attach", "sdx", loop_.substr(5), kSerial}, {.merge_stderr = true});
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }
  void Replug() {
    ASSERT_EQ(testing::Run({"losetup", "-d", loop_}).exit_code, 0);
    loop_.clear();
    Attach();
    ASSERT_FALSE(HasFatalFailure());
    Plug();
  }

  // The numbers of the holder's mount at `point` ("0:31").
  std::string MountDev(const std::string& point) const {
    std::ifstream in(fmt::format("/proc/{}/mountinfo", ns_->pid()));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string id, parent, dev, root, at;
      if (f >> id >> parent >> dev >> root >> at && at == point) return dev;
    }
    return "";
  }
  std::string Digest() const {
    return testing::Run({"sha256sum", dir_.File("drive.img")}).out.substr(0, 64);
  }

  TempDir dir_;
  std::string loop_;  // /dev/loopN
  std::optional<HostNamespace> ns_;
  std::optional<HelperHost> host_;
  std::optional<Background> service_;
  Context ctx_;
};

TEST_F(DrivesE2E, RefusedFormatsTouchNoDrive) {
  // The drive the root file system is on, and one with a partition mounted outside /media/.
  ASSERT_EQ(ns_->Run({"udevadm", "fake", "sdy", "250:1", MountDev("/"), "SYS1"}).exit_code, 0);
  ASSERT_EQ(ns_->Run({"udevadm", "fake", "sdz", "250:2", MountDev("/mnt"), "INUSE1"}).exit_code, 0);
  const std::string before = Digest();
  const std::int64_t fake_bytes = 2048 * 512;
  const struct {
    const char* name;
    disks::FormatRequest request;
    std::string error;
  } cases[] = {
      {"the system drive", {"sdy", "SYS1", fake_bytes, "REC"}, "the system runs from this drive"},
      {"in use outside /media/", {"sdz", "INUSE1", fake_bytes, "REC"}, "it is in use at /mnt"},
      {"another serial", {"sdx", "ORVTEST2", kDriveBytes, "REC"},
       "the drive has changed since it was listed; look at the list again"},
      {"another size", {"sdx", kSerial, kDriveBytes + 512, "REC"},
       "the drive has changed since it was listed; look at the list again"},
      {"a label with a blank", {"sdx", kSerial, kDriveBytes, "my drive"},
       "the name must be 1–16 letters, digits, - or _"},
      {"the loop device's own name", {loop_.substr(5), kSerial, kDriveBytes, "REC"},
       Quote(loop_.substr(5)) + " is not a drive name"},
  };
  const auto client = host_->Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = client.Format(ctx_, c.request);
    ASSERT_FALSE(got.status) << got.value;
    EXPECT_EQ(got.status.error().what(), c.error);
  }
  EXPECT_EQ(Digest(), before);
  EXPECT_EQ(host_->SystemctlCalls(), "");  // no unit stopped or started
}

TEST_F(DrivesE2E, FormatUnmountRemountAndTrim) {
  const auto client = host_->Client();
  auto formatted = client.Format(ctx_, {"sdx", kSerial, kDriveBytes, "REC"});
  ASSERT_TRUE(formatted.status) << formatted.status.error().what() << host_->Log();
  EXPECT_EQ(formatted.value, "/media/REC/orvane-nvr");
  EXPECT_NE(MountDev("/media/REC"), "");
  auto fs = testing::Run({"blkid", "-p", "-s", "TYPE", "-s", "LABEL", "-o", "value", loop_ + "p1"});
  EXPECT_EQ(fs.out, "REC\next4\n") << fs.err;

  // The user's unmount is remembered against this attachment of the drive.
  ASSERT_TRUE(client.Unmount(ctx_, "sdx1", kSerial)) << host_->Log();
  EXPECT_EQ(MountDev("/media/REC"), "");
  const std::string seq = ReadFile(ns_->Outside("/sys/block/sdx/diskseq")).value_or("?");
  EXPECT_EQ(ReadFile(ns_->Outside("/run/orvane-nvr-mount/sdx1.unmounted")).value_or(""), seq);
  auto left = client.Mount(ctx_);
  ASSERT_TRUE(left.status) << left.status.error().what();
  EXPECT_THAT(left.value, IsEmpty());

  // Plugged in again, it is new to the mounter.
  Replug();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(ReadFile(ns_->Outside("/sys/block/sdx/diskseq")).value_or("?"), seq);
  auto again = client.Mount(ctx_);
  ASSERT_TRUE(again.status) << again.status.error().what() << host_->Log();
  EXPECT_THAT(again.value, ElementsAre("/media/REC"));

  // A mount asked for by name overrides the user's earlier unmount.
  ASSERT_TRUE(client.Unmount(ctx_, "sdx1", kSerial));
  auto one = client.MountOne(ctx_, "sdx1", kSerial);
  ASSERT_TRUE(one) << one.error().what();
  EXPECT_EQ(*one, "/media/REC");
  EXPECT_FALSE(Exists(ns_->Outside("/run/orvane-nvr-mount/sdx1.unmounted")));

  // fstrim runs although the TRIM probe (an ATA command a loop device cannot
  // take) failed; the failure comes back beside the change.
  auto trimmed = client.Trim(ctx_);
  EXPECT_THAT(trimmed.value, Contains("trimmed /media/REC"));
  ASSERT_FALSE(trimmed.status);
  EXPECT_THAT(trimmed.status.error().what(), HasSubstr("/dev/sdx: identify: "));
}

// The service itself in the namespace, with a network of its own: its
// start-up hardening loads firewall rules and rewrites /etc, /usr/lib units.
class DrivesServiceE2E : public DrivesE2E {
 protected:
  HostOptions Options() const override {
    HostOptions o = DriveHost();
    o.network = true;
    o.overlays.push_back("/usr/lib/systemd/system");
    return o;
  }
  // Helper processes that ended so far.
  int HelperRuns() const {
    const std::string log = host_->Log();
    int n = 0;
    for (auto at = log.find(" died with code "); at != std::string::npos; at = log.find(" died with code ", at + 1)) ++n;
    return n;
  }
};

TEST_F(DrivesServiceE2E, APluggedInDriveIsMountedUntilTheUserUnmountsIt) {
  // A drive with an ext4 file system, pulled out before the service starts.
  auto prepared = ns_->Run({"sh", "-euc",
                            "printf 'label: gpt\\n,,L\\n' | sfdisk --quiet /dev/sdx\n"
                            "udevadm settle\nmkfs.ext4 -F -q -L CAM /dev/sdx1\nudevadm detach sdx\n"},
                           {.merge_stderr = true});
  ASSERT_EQ(prepared.exit_code, 0) << prepared.out;
  std::ofstream(dir_.File("orvane-nvr.json"))
      << R"({"data_dir": "data", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})";
  service_.emplace(ns_->Inside({ORVANE_BINARY, "serve"}, dir_.path()), dir_.path());
  ASSERT_TRUE(service_->WaitForLine("Orvane-NVR ", 120s)) << service_->Log();

  const auto plugged = std::chrono::steady_clock::now();
  Plug();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(service_->WaitForLine("storage: mounted a drive at /media/CAM", 60s)) << service_->Log() << host_->Log();
  // Every 15 s: the time it took, for the record (a loaded machine may be slower).
  RecordProperty("mounted_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - plugged)
                                                          .count()));
  EXPECT_NE(MountDev("/media/CAM"), "");

  ASSERT_TRUE(host_->Client().Unmount(ctx_, "sdx1", kSerial)) << host_->Log();
  ASSERT_TRUE(host_->WaitIdle(30s));
  const int runs = HelperRuns();
  const std::string calls = host_->SystemctlCalls();
  // Whether the mounter asks again depends on whether a check saw the drive
  // mounted in between (then the unmounted partition is news, and the helper
  // leaves it alone); either way it stays unmounted. Two checks' time, at most.
  const bool asked = testing::WaitUntil([&] { return HelperRuns() > runs; }, 40s);
  RecordProperty("mounter_asked_again", asked ? "yes" : "no");
  ASSERT_TRUE(host_->WaitIdle(30s));
  EXPECT_EQ(host_->SystemctlCalls(), calls);
  EXPECT_EQ(MountDev("/media/CAM"), "");
  EXPECT_EQ(service_->Log().find("storage: mounting drives: "), std::string::npos) << service_->Log();
}


TEST_F(DrivesServiceE2E, TheServiceListsAndChangesDrivesThroughTheHelper) {
  auto prepared = ns_->Run({"sh", "-euc",
                            "printf 'label: gpt\\n,,L\\n' | sfdisk --quiet /dev/sdx\n"
                            "udevadm settle\nmkfs.ext4 -F -q -L CAM /dev/sdx1\nudevadm detach sdx\n"},
                           {.merge_stderr = true});
  ASSERT_EQ(prepared.exit_code, 0) << prepared.out;
  std::ofstream(dir_.File("orvane-nvr.json"))
      << R"({"data_dir": "data", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})";
  service_.emplace(ns_->Inside({ORVANE_BINARY, "serve"}, dir_.path()), dir_.path());
  auto started = service_->WaitForLine("Orvane-NVR ", 120s);
  ASSERT_TRUE(started) << service_->Log();
  Plug();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(service_->WaitForLine("storage: mounted a drive at /media/CAM", 60s)) << service_->Log() << host_->Log();
  const std::string base = fmt::format("https://127.0.0.1:{}/api/v1/", PortAfter(*started, "HTTPS"));

  // curl from inside the namespace's network: "<status> <body>".
  std::string csrf;
  const auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv = {"curl", "-sk", "-b", dir_.File("jar"), "-c", dir_.File("jar"), "-X", method,
                                     "-w", " %{http_code}", "-H", "X-CSRF-Token: " + csrf};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back(base + path);
    auto r = ns_->Run(argv);
    const auto blank = r.out.rfind(' ');
    if (blank == std::string::npos) return "curl: " + r.err;
    return r.out.substr(blank + 1) + " " + r.out.substr(0, blank);
  };
  std::string password = ReadFile(dir_.File("data/initial-admin-password.txt")).value_or("");
  ASSERT_FALSE(password.empty());
  password = Trimmed(password);
  const std::string login = call("POST", "login", R"({"username":"admin","password":")" + password + R"("})");
  const auto at = login.find("\"csrf_token\":\"");
  ASSERT_NE(at, std::string::npos) << login;
  csrf = login.substr(at + 14, login.find('"', at + 14) - at - 14);
  ASSERT_EQ(call("POST", "me/password",
                 R"({"current_password":")" + password + R"(","new_password":"a long new passphrase"})"),
            "204 ");

  const std::string list = call("GET", "disks");
  EXPECT_THAT(list, ::testing::StartsWith(R"(200 {"can_format":true,"disks":[{"name":"sdx",)"));
  EXPECT_THAT(list, HasSubstr(R"("name":"sdx1","fs_type":"ext4","label":"CAM",)"));
  EXPECT_THAT(list, HasSubstr(R"("mountpoint":"/media/CAM"}],"usable":true})"));

  const std::string partition = fmt::format(R"({{"name":"sdx1","serial":"{}"}})", kSerial);
  EXPECT_EQ(call("POST", "disks/unmount", partition), "204 ") << host_->Log();
  EXPECT_EQ(MountDev("/media/CAM"), "");
  EXPECT_EQ(call("POST", "disks/mount", partition), R"(200 {"path":"/media/CAM"})" "\n");
  EXPECT_NE(MountDev("/media/CAM"), "");
}

// The drive endpoints over the loop drive: the Linux backend reads the
// namespace's /sys/block, udev data and mounts from outside it and changes
// the drive through the real helper, behind the API's own guards.
class DriveEndpointsE2E : public DrivesE2E {
 protected:
  // The API's in-process fixture, driven from this test.
  class Api final : public api::testing::ApiFixture {
   public:
    void TestBody() override {}
    void Start(api::Drives& drives, storage::Storage& storage) {
      SetUp();
      srv_.Drives = &drives;
      srv_.Storage = &storage;
      Serve();
      token_ = Token(AddUser("alice", "admin"), "device").Text;
    }
    api::testing::Reply Ask(const std::string& method, const std::string& path, const std::string& body = "") {
      return Handle({.method = method, .path = "/api/v1/" + path, .body = body, .headers = {Bearer(token_)}});
    }
    // A segment being written now by `camera` into `folder`.
    void Writing(const std::string& camera, const std::string& folder, storage::Storage& storage) {
      store::Camera c{.ID = camera, .Name = camera, .MainURL = "rtsp://h/"};
      ASSERT_TRUE(store_->CreateCamera(Context(), c));
      store::Segment seg{.Root = storage.RootFor(folder), .CameraID = camera, .Stream = "main", .Start = now_,
                         .Path = camera + "/1.mp4"};
      ASSERT_TRUE(store_->CreateSegment(Context(), seg));
    }
    void DoneWriting() {
      auto open = store_->IncompleteSegments(Context());
      ASSERT_TRUE(open);
      for (auto seg : *open) {
        seg.Complete = true;
        seg.End = now_;
        ASSERT_TRUE(store_->UpdateSegment(Context(), seg));
      }
    }
    std::vector<std::string> Audits() {
      std::vector<std::string> out;
      auto log = store_->AuditLog(Context(), 0, 100);
      for (auto& e : *log) out.insert(out.begin(), e.Action + ": " + e.Detail);
      return out;
    }

   private:
    std::string token_;
  };

  void SetUp() override {
    DrivesE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    drives_.emplace(host_->Client(), disks::Roots{.SysBlock = ns_->Outside("/sys/block"),
                                                   .UdevData = ns_->Outside("/run/udev/data"),
                                                   .Mountinfo = fmt::format("/proc/{}/mountinfo", ns_->pid())});
    storage_.emplace(dir_.File("recordings"), "");
    api_.Start(*drives_, *storage_);
  }
  std::string FormatBody(const std::string& serial, const std::string& password = api::testing::kPassword) const {
    return fmt::format(R"({{"name":"sdx","serial":"{}","size_bytes":{},"label":"REC","password":"{}"}})", serial,
                       kDriveBytes, password);
  }
  // The listed drive "sdx".
  json::Json Sdx() {
    auto r = api_.Ask("GET", "disks");
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Json body = r.json();
    for (const auto& d : body["disks"])
      if (d["name"] == "sdx") return d;
    ADD_FAILURE() << "sdx is not listed: " << r.body;
    return {};
  }

  std::optional<nvr::HelperDrives> drives_;
  std::optional<storage::Storage> storage_;
  Api api_;
};

TEST_F(DriveEndpointsE2E, FormatAndUnmountAreRefusedWhileTheServiceNeedsTheDrive) {
  const auto list = api_.Ask("GET", "disks");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(list.json()["can_format"].get<bool>());
  json::Json sdx = Sdx();
  EXPECT_EQ(sdx.value("serial", ""), kSerial);
  EXPECT_EQ(sdx.value("size_bytes", std::int64_t{0}), kDriveBytes);
  const std::string model = sdx.value("model", "");

  // Refusals of the API's own leave the drive as it was, and reach no helper.
  const std::string before = Digest();
  const std::string helper_log = host_->Log();
  auto changed = api_.Ask("POST", "disks/format", FormatBody("ORVTEST2"));
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.error(), "the drive has changed or was unplugged; look at the list again");
  auto wrong = api_.Ask("POST", "disks/format", FormatBody(kSerial, "wrong"));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.error(), "the password is wrong");
  EXPECT_EQ(Digest(), before);
  EXPECT_EQ(host_->Log(), helper_log);

  auto formatted = api_.Ask("POST", "disks/format", FormatBody(kSerial));
  ASSERT_EQ(formatted.status, 200) << formatted.body << host_->Log();
  EXPECT_EQ(formatted.body, R"({"path":"/media/REC/orvane-nvr"})" "\n");
  sdx = Sdx();
  EXPECT_TRUE(sdx["usable"].get<bool>());
  ASSERT_EQ(sdx["partitions"].size(), 1u);
  EXPECT_EQ(sdx["partitions"][0]["mountpoint"], "/media/REC");

  // The new folder becomes the recordings folder: the drive now holds it.
  storage_->Set("/media/REC/orvane-nvr");
  EXPECT_EQ(Sdx().value("blocked", ""), "it holds the recordings folder /media/REC/orvane-nvr; choose another one first");
  auto again = api_.Ask("POST", "disks/format", FormatBody(kSerial));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(),
            "this drive can't be formatted: it holds the recordings folder /media/REC/orvane-nvr; choose another one "
            "first");

  const std::string unmount = fmt::format(R"({{"name":"sdx1","serial":"{}"}})", kSerial);
  api_.Writing("yard", "/media/REC/orvane-nvr", *storage_);
  EXPECT_EQ(api_.Ask("POST", "disks/unmount", unmount).error(),
            "camera yard is recording to this drive; stop its recording on the Cameras page first");
  api_.Writing("door", "/media/REC/orvane-nvr", *storage_);
  EXPECT_EQ(Sdx()["unmount_blocked"]["sdx1"],
            "cameras yard, door are recording to this drive; stop their recording on the Cameras page first");
  EXPECT_NE(MountDev("/media/REC"), "");

  // Once nothing records there, the drive goes and comes back by request.
  storage_->Set("");
  api_.DoneWriting();
  auto gone = api_.Ask("POST", "disks/unmount", unmount);
  EXPECT_EQ(gone.status, 204) << gone.body << host_->Log();
  EXPECT_EQ(MountDev("/media/REC"), "");
  auto back = api_.Ask("POST", "disks/mount", unmount);
  EXPECT_EQ(back.status, 200) << back.body << host_->Log();
  EXPECT_EQ(back.body, R"({"path":"/media/REC"})" "\n");
  EXPECT_THAT(api_.Audits(), ElementsAre(fmt::format("disk.format: sdx {} ORVTEST1 (67108864 bytes) as ext4 \"REC\"", model),
                                         "disk.unmount: sdx1 at /media/REC", "disk.mount: sdx1 at /media/REC"));
}

}  // namespace
}  // namespace orvane::e2e
