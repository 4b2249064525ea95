/*
 * Runs the recorder service in-process and checks its network settings, certificate, mirror copies
 * and self-update callback from outside. Most tests open a service on a fresh temporary directory,
 * let it run on a second thread and wait until it reports ready before they look at its state. The
 * fixture keeps the service, its cancel function and the pending result of the run together, and
 * its teardown cancels first and then collects that result. Other tests open a service without
 * running it, to prepare its store beforehand or to see what is refused. Ports held by the test
 * itself provoke the listen failures.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/bufio.hpp"
#include "internal/base/file.hpp"
#include "internal/base/path.hpp"
#include "internal/nvr/nvr.hpp"
#include "internal/storage/storage.hpp"
#include "internal/testing/wait.hpp"
#include "internal/store/sqlite3_testing.hpp"
#include "internal/update/manager.hpp"
#include "internal/tlsutil/peer_testing.hpp"

namespace orvane::nvr {
namespace {

using namespace std::chrono_literals;
using store::testing::TempDir;

// Both listeners ask for port 0, so the system picks free ports and tests can run side by side.
// The real addresses are known only once the service listens, through NetworkState or RTSPSAddr.
config::Config ConfigIn(const std::string& data_dir) {
  config::Config cfg;
  cfg.DataDir = data_dir;
  cfg.RecordingsDir = data_dir + "/recordings";
  cfg.RecordingsDirDefault = true;
  cfg.HTTPSAddress = "127.0.0.1:0";
  cfg.RTSPSAddress = "127.0.0.1:0";
  return cfg;
}

// A port held by a socket of the test, so nobody else can listen on it.
class TakenPort {
 public:
  // Binds with port 0 left in the zeroed address, then asks getsockname which port the system
  // chose. The socket stays open and listening until the destructor, and that is what keeps others
  // off the port.
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The fingerprint a TLS client is served on `address` now.
std::string ServedFingerprint(const std::string& address) {
  auto hello = tlsutil::peer::RunCommand({"openssl", "s_client", "-connect", address});
  auto fp = tlsutil::peer::RunCommand({"openssl", "x509", "-noout", "-fingerprint", "-sha256"}, hello.output);
  // openssl prints a label, an equals sign and the digest. A SHA-256 digest is 32 bytes, shown as
  // 64 hex digits with 31 colons between them, hence 95 characters; the cut also drops the
  // newline. Without an equals sign the result is empty, which matches no real fingerprint.
  const auto eq = fp.output.find('=');
  if (eq == std::string::npos) return "";
  return fp.output.substr(eq + 1, 95);
}

// The service running in a thread of the test until the fixture goes.
class Running : public ::testing::Test {
 protected:
  void Start(const config::Config& cfg) {
    auto n = NVR::Open(cfg, "test");
    ASSERT_TRUE(n) << n.error().what();
    nvr_ = std::move(*n);
    Run();
  }
  // Runs the service Opened into nvr_.
  void Run() {
    // The cancel function is stored before the thread starts, so teardown can stop the run even
    // when the wait for readiness below fails.
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    result_ = std::async(std::launch::async, [this, ctx] { return nvr_->Run(ctx); });
    ASSERT_EQ(nvr_->Ready().wait_for(120s), std::future_status::ready);
  }
  // Cancelling has to come first, because get() blocks until Run returns. A test that never
  // started the service has neither a cancel function nor a valid result, and both steps are
  // skipped.
  void TearDown() override {
    if (cancel_) cancel_();
    if (result_.valid()) {
      EXPECT_TRUE(result_.get());
    }
  }
  // Declared before result_ and so destroyed after it: a future from std::async waits for its
  // thread when destroyed, so the service outlives the thread that uses it.
  std::unique_ptr<NVR> nvr_;
  CancelFunc cancel_;
  std::future<Status> result_;
};

TEST_F(Running, AMoveRefusedOnTheSecondPortUndoesTheFirst) {
  TempDir tmp;
  Start(ConfigIn(tmp.File("data")));
  const auto before = nvr_->NetworkState();
  TakenPort taken;
  // The HTTPS address is a free port and only the RTSPS one is taken, so the failure comes from
  // the second address alone.
  const std::string new_https = "127.0.0.1:" + std::to_string(tlsutil::peer::FreePort());
  store::Network wanted{.HTTPSAddress = new_https, .RTSPSAddress = taken.Address(), .TLSHostnames = {}};

  auto s = nvr_->SetNetwork(Background(), wanted);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrRejected)) << s.error().what();
  // rfind with position 0 matches only at the start, so this is a prefix test. The system's own
  // reason follows the colon and is left open.
  EXPECT_EQ(s.error().what().rfind("rtsps_address " + taken.Address() + ": ", 0), 0u) << s.error().what();
  const auto after = nvr_->NetworkState();
  EXPECT_EQ(after.HTTPSListening, before.HTTPSListening) << "the HTTPS move is undone";
  EXPECT_EQ(after.RTSPSListening, before.RTSPSListening);
  EXPECT_EQ(after.Network, before.Network);
  EXPECT_EQ(*nvr_->Store().Network(Background()), before.Network) << "nothing stored";
}

TEST_F(Running, NewHostNamesGiveTheGeneratedCertificateANewFingerprint) {
  TempDir tmp;
  Start(ConfigIn(tmp.File("data")));
  const auto before = nvr_->NetworkState();
  // Read once and used again after the change, which works only because the RTSPS listener stays
  // where it is.
  const std::string rtsps = nvr_->RTSPSAddr();
  ASSERT_EQ(ServedFingerprint(rtsps), before.Certificate.Fingerprint);

  store::Network wanted = before.Network;
  wanted.TLSHostnames = {"nvr.example"};
  ASSERT_TRUE(nvr_->SetNetwork(Background(), wanted));
  const auto after = nvr_->NetworkState();
  EXPECT_NE(after.Certificate.Fingerprint, before.Certificate.Fingerprint);
  EXPECT_NE(std::find(after.Certificate.Names.begin(), after.Certificate.Names.end(), "nvr.example"),
            after.Certificate.Names.end());
  EXPECT_EQ(ServedFingerprint(rtsps), after.Certificate.Fingerprint) << "served from the next handshake on";
  EXPECT_EQ(after.RTSPSListening, before.RTSPSListening) << "only names changed: no listener moved";
  EXPECT_EQ((*nvr_->Store().Network(Background()))->TLSHostnames, wanted.TLSHostnames);
}

TEST_F(Running, AnRtspsAddressThatCannotBeOpenedStopsTheStartBeforeHttps) {
  TempDir tmp;
  TakenPort taken;
  auto cfg = ConfigIn(tmp.File("data"));
  cfg.RTSPSAddress = taken.Address();
  auto n = NVR::Open(cfg, "test");
  ASSERT_TRUE(n) << n.error().what();
  // Run is called on the test's own thread with nothing to cancel it, so this returns only because
  // the listen fails.
  auto s = (*n)->Run(Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what().rfind("listen RTSPS on " + taken.Address() + ": ", 0), 0u) << s.error().what();
  EXPECT_EQ((*n)->HTTPSAddr(), "");
}

TEST_F(Running, TheMirrorCatchesUpOnTheLastDayAtStart) {
  TempDir tmp;
  auto n = NVR::Open(ConfigIn(tmp.File("data")), "test");
  ASSERT_TRUE(n) << n.error().what();
  // Opened but not yet run: the location, camera, file and segment row must all exist before Run,
  // so that the copy can only come from the catch-up at start.
  nvr_ = std::move(*n);
  const Context ctx;
  store::Store& db = nvr_->Store();
  const std::string mirror = tmp.File("mirror");
  ASSERT_TRUE(MkdirAll(mirror, 0750));
  ASSERT_TRUE(storage::Prepare(mirror));
  store::Location loc{.ID = 0, .Path = mirror, .Role = "mirror", .Enabled = true};
  ASSERT_TRUE(db.CreateLocation(ctx, loc));
  nvr_->Storage().SetLocations({{.ID = loc.ID, .Path = mirror, .Role = "mirror", .Enabled = true}});
  store::Camera cam;
  cam.ID = "door";
  cam.Name = "door";
  cam.MainURL = "rtsp://127.0.0.1:1/";
  cam.MirrorLocation = loc.ID;
  ASSERT_TRUE(db.CreateCamera(ctx, cam));
  // The same relative path is used under the default directory for the source and under the mirror
  // for the expected copy.
  const std::string rel = "door/main/2026-12-17/a.mp4";
  const std::string file = path::Join({nvr_->Storage().DefaultDir(), rel});
  ASSERT_TRUE(MkdirAll(path::Dir(file), 0750));
  // The 100 bytes written here agree with the Bytes value of the row below.
  ASSERT_TRUE(WriteFile(file, std::string(100, 's'), 0640));
  store::Segment row{.ID = 0, .Root = "", .CameraID = "door", .Stream = "main", .Start = Now() - 2min,
                     .End = Now() - 1min, .Path = rel, .Bytes = 100, .Codec = "h264", .Complete = true};
  ASSERT_TRUE(db.CreateSegment(ctx, row));

  Run();
  EXPECT_TRUE(orvane::testing::WaitUntil([&] {
    // Waits for both the copy's record in the database and the file on disk, since either alone
    // would not prove a finished copy.
    auto copies = db.SegmentCopies(ctx, row.ID);
    return copies && copies->size() == 1 && Exists(path::Join({mirror, rel}));
  }, 120s));  // the mirror's first pass waits behind the start's other work on a loaded machine
}

TEST(Network, ChangesBeforeTheServiceRuns) {
  TempDir tmp;
  auto n = NVR::Open(ConfigIn(tmp.File("data")), "test");
  ASSERT_TRUE(n) << n.error().what();
  auto s = (*n)->SetNetwork(Background(), {.HTTPSAddress = ":1", .RTSPSAddress = ":2"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrRejected));
  EXPECT_EQ(s.error().what(), "the service is not running");
  const auto state = (*n)->NetworkState();
  EXPECT_EQ(state.HTTPSListening, "");
  EXPECT_TRUE(state.Fallback.empty());

  // A certificate that does not parse is refused and the served one stays.
  const std::string served = state.Certificate.Fingerprint;
  auto bad = (*n)->SetCertificate(Background(), std::string("not a certificate"), std::string("nor a key"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrRejected));
  EXPECT_EQ((*n)->NetworkState().Certificate.Fingerprint, served);
  // Clearing with none stored serves the generated one.
  EXPECT_TRUE((*n)->SetCertificate(Background(), std::nullopt, std::nullopt));
  EXPECT_EQ((*n)->NetworkState().Certificate.Fingerprint, served);
  EXPECT_FALSE((*n)->NetworkState().Certificate.Uploaded);
}

}  // namespace
}  // namespace orvane::nvr

namespace orvane::nvr {
namespace {

TEST_F(Running, AFallenBackPortIsShownAndRetriedWhenSavedAgain) {
  TempDir tmp;
  const auto cfg = ConfigIn(tmp.File("data"));
  // Held by pointer so that the port can be released in the middle of the test.
  auto taken = std::make_unique<TakenPort>();
  const std::string stored = taken->Address();
  {
    // This first service only writes the record, straight into the store because SetNetwork is
    // refused while nothing runs. The inner scope destroys it before Start opens the same data
    // directory.
    auto n = NVR::Open(cfg, "test");
    ASSERT_TRUE(n) << n.error().what();
    ASSERT_TRUE((*n)->Store().SaveNetwork(Background(), {.HTTPSAddress = stored, .RTSPSAddress = "127.0.0.1:0"}));
  }
  Start(cfg);
  auto state = nvr_->NetworkState();
  EXPECT_EQ(state.Network.HTTPSAddress, stored) << "the stored record keeps the address that failed";
  EXPECT_NE(state.HTTPSListening, stored);
  ASSERT_EQ(state.Fallback.size(), 1u);
  EXPECT_EQ(state.Fallback[0].rfind("HTTPS: " + stored + " can't be opened (", 0), 0u) << state.Fallback[0];

  // Saved again once the port is free: moved there, the note gone.
  taken.reset();
  // The saved settings equal the stored ones, so this shows that an unchanged save still retries
  // an address that is not being listened on.
  ASSERT_TRUE(nvr_->SetNetwork(Background(), state.Network));
  state = nvr_->NetworkState();
  EXPECT_EQ(state.HTTPSListening, stored);
  EXPECT_TRUE(state.Fallback.empty());
}

}  // namespace
}  // namespace orvane::nvr

namespace orvane::nvr {
namespace {

// Stands in for the self-updater: only Started is looked at here.
class NoBackend final : public update::Helper {
 public:
  bool Available() override { return true; }
  Result<std::string> Rollback(const Context&) override { return Fail("not here"); }
  Result<std::string> Update(const Context&, ByteSource&, bool) override { return Fail("not here"); }
};

TEST(SelfUpdate, StartedIsCalledOnceTheServiceHasRunAWhileAndNeverAfterAStop) {
  // The first round waits 10 ms and expects one call; the second sets the wait to an hour and
  // cancels long before it ends, so no call may come.
  for (bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped before the wait ends" : "kept running");
    TempDir tmp;
    NoBackend backend;
    // Atomic because the callback may run on a thread of the service while the test reads the
    // count.
    std::atomic<int> started{0};
    NVR::Options options;
    options.helper_socket = tmp.File("no-helper.sock");
    options.self_update = NVR::Options::SelfUpdate{
        .backend = &backend,
        .result_file = tmp.File("data/update-result.json"),
        .binary = tmp.File("orvane-nvr"),
        .started = [&started] { ++started; },
        .started_after = stop_first ? std::chrono::nanoseconds(1h) : std::chrono::nanoseconds(10ms)};
    auto n = NVR::Open(ConfigIn(tmp.File("data")), "test", options);
    ASSERT_TRUE(n) << n.error().what();
    auto [ctx, cancel] = WithCancel(Background());
    auto result = std::async(std::launch::async, [&n, ctx = ctx] { return (*n)->Run(ctx); });
    ASSERT_EQ((*n)->Ready().wait_for(120s), std::future_status::ready);
    if (!stop_first) {
      EXPECT_TRUE(orvane::testing::WaitUntil([&] { return started.load() == 1; }));
    }
    cancel();
    // The 60 s limit is far below the one-hour delay, so a stop that sat out the delay would fail
    // here.
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "the confirmation task does not hold the stop";
    EXPECT_TRUE(result.get());
    EXPECT_EQ(started.load(), stop_first ? 0 : 1);
  }
}

}  // namespace
}  // namespace orvane::nvr
