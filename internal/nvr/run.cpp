// Run: the servers and background tasks of the service, started in order and
// stopped in the reverse of what depends on what.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/api/helper_host.hpp"
#include "internal/api/http_server.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/queue.hpp"
#include "internal/control/connect.hpp"
#include "internal/control/manager.hpp"
#include "internal/detect/detect.hpp"
#include "internal/helper/client.hpp"
#include "internal/events/events.hpp"
#include "internal/ingest/manager.hpp"
#include "internal/ingest/source.hpp"
#include "internal/media/rtp_packet.hpp"
#include "internal/net/listener.hpp"
#include "internal/net/runtime.hpp"
#include "internal/nvr/baichuan.hpp"
#include "internal/nvr/clock_keeper.hpp"
#include "internal/nvr/drives.hpp"
#include "internal/nvr/nvr.hpp"
#include "internal/retention/cleaner.hpp"
#include "internal/retention/recover.hpp"
#include "internal/rtsp/server.hpp"
#include "internal/rtsps/playback.hpp"
#include "internal/rtsps/server.hpp"
#include "internal/storage/archiver.hpp"
#include "internal/storage/mirror.hpp"
#include "internal/storage/mover.hpp"
#include "internal/sysstats/host.hpp"
#include "internal/tlsutil/config.hpp"
#include "internal/update/manager.hpp"
#include "internal/web/handler.hpp"

namespace orvane::nvr {
namespace {

using namespace std::chrono_literals;

// The RTSPS server accepts on the movable listener.
class RtspListener final : public rtsp::Listener {
 public:
  explicit RtspListener(net::Listener& ln) : ln_(ln) {}
  Result<int> Accept(const Context& ctx) override { return ln_.Accept(ctx); }
  std::string Addr() const override { return ln_.Addr(); }

 private:
  net::Listener& ln_;
};

// One published stream: its runner's packets go out to the RTSPS readers.
class LiveOut final : public ingest::LiveStream {
 public:
  explicit LiveOut(std::shared_ptr<rtsp::ServerStream> stream) : stream_(std::move(stream)) {}
  void WritePacket(std::size_t media, const media::RtpPacket& packet) override {
    // A closed stream fails either call: the runner unpublishes it.
    if (!stream_->Watched()) {
      // Most streams are recorded with nobody watching: no copy for them,
      // and their counts reach the stream in runs, one lock and one clock
      // reading per run rather than per packet.
      if (media >= unsent_.size()) unsent_.resize(media + 1);
      Unsent& u = unsent_[media];
      if (u.packets > 0 && u.ssrc != packet.ssrc) Send(media);
      u.ssrc = packet.ssrc;
      u.timestamp = packet.timestamp;
      u.bytes += packet.MarshalSize() - 12;
      if (++u.packets >= kCountRun) Send(media);
      return;
    }
    // What was counted before a reader came goes first: its first report
    // tells every packet.
    for (std::size_t m = 0; m < unsent_.size(); ++m) Send(m);
    buf_.clear();  // keeps its capacity: one writer, no allocation once warm
    packet.MarshalTo(buf_);
    (void)stream_->Write(media, buf_, Now());
  }
  bool Watched() const override { return stream_->Watched(); }
  const std::shared_ptr<rtsp::ServerStream>& stream() const { return stream_; }

 private:
  // Packets of one media not yet counted in the stream.
  struct Unsent {
    std::uint32_t ssrc = 0, timestamp = 0, packets = 0;
    std::size_t bytes = 0;
  };
  static constexpr std::uint32_t kCountRun = 32;  // a fifth of a second of video at 2 Mbit/s

  void Send(std::size_t media) {
    Unsent& u = unsent_[media];
    if (u.packets == 0) return;
    (void)stream_->Count(media, u.ssrc, u.timestamp, u.bytes, Now(), u.packets);
    u = Unsent{};
  }

  std::shared_ptr<rtsp::ServerStream> stream_;
  std::vector<std::uint8_t> buf_;
  std::vector<Unsent> unsent_;  // per media; one writer
};

// Ingest's live publisher: the RTSPS server.
class LivePublisher final : public ingest::Publisher {
 public:
  explicit LivePublisher(rtsps::Server& srv) : srv_(srv) {}
  Result<std::shared_ptr<ingest::LiveStream>> Publish(std::string_view camera_id, std::string_view stream,
                                                      const media::Session& description) override {
    ORVANE_TRY_ASSIGN(auto s, srv_.Publish(std::string(camera_id), std::string(stream), description));
    return std::shared_ptr<ingest::LiveStream>(std::make_shared<LiveOut>(std::move(s)));
  }
  void Unpublish(std::string_view camera_id, std::string_view stream,
                 const std::shared_ptr<ingest::LiveStream>& live) override {
    if (auto out = std::dynamic_pointer_cast<LiveOut>(live)) {
      srv_.Unpublish(std::string(camera_id), std::string(stream), out->stream());
    }
  }

 private:
  rtsps::Server& srv_;
};

// Ingest's queue of finished segments: the storage mirror's.
class MirrorQueue final : public ingest::Mirrorer {
 public:
  explicit MirrorQueue(storage::Mirror& mirror) : mirror_(mirror) {}
  void Enqueue(const store::Segment& segment, std::int64_t location_id) override {
    mirror_.Enqueue(segment, location_id);
  }

 private:
  storage::Mirror& mirror_;
};

// Ingest as the API drives it.
class ApiIngest final : public api::Ingest {
 public:
  explicit ApiIngest(ingest::Manager& m) : m_(m) {}
  std::vector<ingest::CameraStatus> Status() override { return m_.Status(); }
  orvane::Status Reload(const Context& ctx, std::string_view camera_id) override { return m_.Reload(ctx, camera_id); }
  void SetSettings(const store::Settings& settings) override { m_.SetSettings(settings); }

 private:
  ingest::Manager& m_;
};

// The background tasks of the service: each a thread under the internal
// scope, all joined before anything they use goes.
class Tasks {
 public:
  explicit Tasks(CancelFunc& cancel) : cancel_(cancel) {}
  ~Tasks() {
    cancel_();
    Join();
  }
  void Start(std::function<void()> fn) { threads_.emplace_back(std::move(fn)); }
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  CancelFunc& cancel_;
  std::vector<std::jthread> threads_;
};

}  // namespace

void HttpsErrorLog(std::string_view message) {
  // Scanners and browsers that distrust the self-signed certificate fail
  // handshakes all day; the log keeps the rest.
  if (message.empty() || message.find("TLS handshake error") != std::string_view::npos) return;
  LogLine(message);
}

Status NVR::Run(const Context& ctx) {
  ORVANE_TRY_ASSIGN(auto https_ctx, tlsutil::ServerConfig(*cert_));
  ORVANE_TRY_ASSIGN(auto rtsps_ctx, tlsutil::ServerConfig(*cert_));
  std::shared_ptr<ssl_ctx_st> https_tls(std::move(https_ctx));
  std::shared_ptr<ssl_ctx_st> rtsps_tls(std::move(rtsps_ctx));

  // Segments a crash left unfinished are cut back before anything can
  // record into or play from them.
  if (auto s = retention::Recover(ctx, *store_, *storage_); !s) return Fail(s.error(), "recover recordings");
  {
    std::lock_guard lock(net_mu_);
    ORVANE_TRY_ASSIGN(Listening rtsps_ln, Listen("RTSPS", network_.RTSPSAddress, Config.RTSPSAddress));
    auto https_ln = Listen("HTTPS", network_.HTTPSAddress, Config.HTTPSAddress);
    if (!https_ln) {
      (void)rtsps_ln.ln->Close();
      return std::unexpected(https_ln.error());
    }
    rtsps_ln_ = std::move(rtsps_ln.ln);
    rtsps_using_ = rtsps_ln.address;
    rtsps_note_ = rtsps_ln.note;
    http_ln_ = std::move(https_ln->ln);
    https_using_ = https_ln->address;
    https_note_ = https_ln->note;
  }
  // Every return from here closes the listeners; the servers close theirs first.
  struct CloseListeners {
    NVR& n;
    ~CloseListeners() {
      (void)n.http_ln_->Close();
      (void)n.rtsps_ln_->Close();
    }
  } close_listeners{*this};

  // The HTTPS and RTSPS connections, and the event streams held on them,
  // share these threads: one per core up to 8, so that hundreds of held
  // streams writing at once leave ordinary requests a thread to be answered
  // on (bench/event_streams.sh).
  const int io_threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
  runtime_ = std::make_unique<net::Runtime>(net::Runtime::Options{.threads = io_threads});
  RtspListener rtsp_listener(*rtsps_ln_);
  rtsps::Server::Options rtsps_options;
  rtsps_options.library.runtime = runtime_.get();  // one set of I/O threads for both servers
  // The RTSPS server starts before ingest and outlives it by a moment: its
  // hooks reach ingest only while the link holds it.
  struct IngestLink {
    std::mutex mu;
    ingest::Manager* m = nullptr;
  };
  auto link = std::make_shared<IngestLink>();
  rtsps::Server::Hooks rtsps_hooks;
  rtsps_hooks.Recording = [link](const std::string& camera, const std::string& stream) {
    std::lock_guard lock(link->mu);
    return link->m != nullptr && link->m->Recording(camera, stream);
  };
  rtsps_hooks.Watch = [link](const std::string& camera,
                             const std::string& stream) -> std::pair<rtsps::Server::ReleaseFunc, bool> {
    std::lock_guard lock(link->mu);
    if (link->m == nullptr) return {[] {}, false};
    return link->m->Watch(camera, stream);
  };
  // Playback reads the store and the recording folders, and asks ingest
  // whether the segment it follows is still being written.
  auto playback = std::make_shared<rtsps::PlaybackSource>(
      *store_, *storage_, [link](const std::string& camera, const std::string& stream) {
        std::lock_guard lock(link->mu);
        return link->m != nullptr && link->m->Recording(camera, stream);
      });
  rtsps_hooks.NewPlayback = [playback](const rtsps::Target& target, std::string_view query) {
    return playback->New(target, query);
  };
  rtsps_ = std::make_unique<rtsps::Server>(rtsps_using_, rtsps_tls, *auth_, std::move(rtsps_hooks), rtsps_options);
  rtsps_->UseListener(rtsp_listener);
  if (auto s = rtsps_->Start(); !s) return Fail(s.error(), fmt::format("start RTSPS on {}", rtsps_using_));
  struct CloseRtsps {
    rtsps::Server& srv;
    ~CloseRtsps() { srv.Close(); }
  } close_rtsps{*rtsps_};

  auto [scope, cancel_scope] = WithCancel(Background());
  struct CancelScope {
    CancelFunc& cancel;
    ~CancelScope() { cancel(); }
  } cancel_on_return{cancel_scope};

  LivePublisher publisher(*rtsps_);
  // Outlives ingest, whose stream tasks queue finished segments into it.
  storage::Mirror mirror(*storage_, *store_);
  MirrorQueue mirror_queue(mirror);
  // Camera events: declared before ingest, whose stream tasks ask it about
  // recent events and triggers; started after ingest, waited for at the end.
  events::StorageSnapshots event_snapshots(*storage_);
  events::Manager camera_events(
      *store_, [this](const Context& c, const std::string& id) { return ControlTarget(c, id); },
      [](const Context& c, const control::Target& t) { return control::Connect(c, t); });
  camera_events.Learned = [this](const std::string& id, const control::DeviceInfo& info) {
    LearnedControl(id, info.Vendor, info.Port, info.Model, info.Firmware);
  };
  camera_events.Storage = &event_snapshots;
  struct StopEvents {
    CancelFunc& cancel;
    events::Manager& m;
    ~StopEvents() {
      cancel();
      m.Wait();
    }
  } stop_events{cancel_scope, camera_events};
  ingest::ManagerHooks ingest_hooks{.Mirror = &mirror_queue};
  ingest_hooks.EventActive = [&camera_events](std::string_view id, Time t, Duration d) {
    return camera_events.Recent(id, t, d);
  };
  ingest_hooks.Triggered = [&camera_events](std::string_view id, Time t, Duration d) {
    return camera_events.Triggered(id, t, d);
  };
  // Reolink cameras whose video source is "baichuan": their own protocol instead of RTSP.
  ingest_hooks.Baichuan = [baichuan = BaichuanSource()](const Context& ctx, ingest::StreamRunner& r) {
    return ingest::RunBaichuan(ctx, r, baichuan);
  };
  ingest::Manager ingest(*store_, *box_, *storage_, &publisher, std::move(ingest_hooks));
  // Whatever way Run leaves, the stream tasks end before the RTSPS server
  // and the database they write to are closed (declared after close_rtsps).
  struct StopIngest {
    CancelFunc& cancel;
    ingest::Manager& m;
    ~StopIngest() {
      cancel();
      m.Close();
    }
  } stop_ingest{cancel_scope, ingest};
  {
    std::lock_guard lock(link->mu);
    link->m = &ingest;
  }
  struct Unlink {
    IngestLink& link;
    ~Unlink() {
      std::lock_guard lock(link.mu);
      link.m = nullptr;
    }
  } unlink{*link};
  ORVANE_TRY(ingest.Start(scope));
  ORVANE_TRY(camera_events.Start(scope));

  sysstats::Sampler sampler(sysstats::HostReaders(), sysstats::LogicalCPUs());

  // Updates: the feed is checked daily; installing is always an
  // administrator's request. A release key list that does not parse stops
  // the start, so that no build runs that could trust nothing (or anything).
  ORVANE_TRY_ASSIGN(std::vector<update::PublicKey> release_keys, update::ParseKeys(update::ReleaseKeys()));
  // Installing goes through the system helper, which checks the file again,
  // swaps the program and watches the restarted service from outside it;
  // without its socket the backend says it is unavailable.
  helper::UpdateBackend helper_updates(helper_);
  update::Manager updates;
  updates.Helper = &helper_updates;
  updates.URL = Config.UpdateURL;
  updates.Current = update::Current(Version);
  updates.Keys = std::move(release_keys);
  updates.ResultFile = std::string(kUpdateResultFile);
  updates.Binary = std::string(kProgramFile);
  updates.Client = {.timeout = 10min};
  // Confirms a self-update once the service has run for a while; not one of
  // the background tasks, but joined like them (cancelled first).
  std::jthread confirm;
  std::pair<Context, CancelFunc> confirm_scope = WithCancel(ctx);
  const Context confirm_ctx = confirm_scope.first;
  CancelFunc& cancel_confirm = confirm_scope.second;
  struct CancelConfirm {
    CancelFunc& cancel;
    ~CancelConfirm() { cancel(); }
  } cancel_confirm_on_return{cancel_confirm};
  if (self_update_ && self_update_->backend != nullptr && !Exists(helper_socket_)) {
    updates.Helper = self_update_->backend;
    updates.ResultFile = self_update_->result_file;
    updates.Binary = self_update_->binary;
    confirm = std::jthread([self = *self_update_, confirm_ctx] {
      if (confirm_ctx.Wait(self.started_after) && self.started) self.started();
    });
  }
  // Declared before the API that starts moves, so it goes after the HTTPS
  // server; its destructor cancels and waits for a move on any early return.
  storage::Mover mover(*storage_, *store_);
  mover.DiskUsage = storage::DiskUsage;
  mover.MinFreePercent = [this] { return StoredMinFreePercent(*store_); };
  // Camera controls: one open driver per camera, closed at the end of Run
  // after every task that may use it and before the RTSPS server.
  control::Manager controls(
      [this](const Context& c, const std::string& id) { return ControlTarget(c, id); },
      [](const Context& c, const control::Target& t) { return control::Connect(c, t); });
  controls.Learned = [this](const std::string& id, const control::DeviceInfo& info) {
    LearnedControl(id, info.Vendor, info.Port, info.Model, info.Firmware);
  };
  struct CloseControls {
    control::Manager& m;
    ~CloseControls() { m.Close(); }
  } close_controls{controls};
  // Camera clocks: set through the controls above by one of the background
  // tasks; the API shows what happened last per camera.
  ClockKeeper clock_keeper(*store_, controls);

  api::Server api_server;
  api_server.Store = store_.get();
  api_server.Auth = auth_.get();
  api_server.Info.Version = Version;
  api_server.Network = this;
  api_server.InitialPasswordFile = path::Join({Config.DataDir, kInitialPasswordFile});
  api_server.WebSetup = Config.WebSetup;
  api_server.Web = web::Handler();
  api_server.Stats = &sampler;
  api_server.Updates = &updates;
  // Cameras, storage, status and settings.
  ApiIngest api_ingest(ingest);
  api_server.Box = &*box_;
  api_server.Ingest = &api_ingest;
  api_server.Storage = storage_.get();
  api_server.Mover = &mover;
  api_server.Clients = [this] { return json::OrderedJson(rtsps_->Clients()); };
  // Recordings, export and HLS read the segment files; spans of a stream
  // recorded now reach the present (ingest outlives the HTTPS server).
  api_server.Recording = [&ingest](std::string_view camera, std::string_view stream) {
    return ingest.Recording(camera, stream);
  };
  api_server.Controls = &controls;
  api_server.ClockStatus = [&clock_keeper](std::string_view id) { return clock_keeper.Status(id); };
  api_server.Events = &camera_events;
  // Host security and power go through the system helper; where its socket
  // is missing the endpoints say so (Available is false).
  api::HelperHost helper_host(helper_);
  api_server.SSH = &helper_host;
  api_server.Security = &helper_host;
  api_server.Power = &helper_host;
  api_server.Lifetime = ctx;
  // Drives are listed and changed only where the system helper is (the
  // appliance image); elsewhere the list stays empty and changes answer 501.
  HelperDrives drives(helper_);
  if (helper_.Available()) api_server.Drives = &drives;
  // The database place: the storage page shows it, an administrator moves it.
  api_server.Database = this;
  // Camera detection and the connection tests of the camera editor: each
  // opens its own connections to the camera, beside ingest's.
  api_server.Detect = [](const Context& c, const detect::Request& r) { return detect::Detect(c, r); };
  api_server.Probe = [](const Context& c, const std::string& url, const std::string& user, const std::string& password,
                        const std::string& fingerprint) { return ingest::Probe(c, url, user, password, fingerprint); };
  api_server.ProbeBaichuan = [baichuan = BaichuanSource()](const Context& c, const std::string& url,
                                                           const std::string& user, const std::string& password,
                                                           const std::string& stream) {
    return ingest::ProbeBaichuan(c, url, user, password, stream, baichuan);
  };
  api_server.CheckControls = [](const Context& c, const control::Target& t) { return control::Check(c, t); };
  // Tests only: a shorter write limit for downloads, so that a test of
  // stalled clients need not wait the real one out.
  if (const char* ms = std::getenv("ORVANE_TEST_STREAM_WRITE_LIMIT_MS"); ms != nullptr && *ms != '\0')
    api_server.StreamWriteLimit = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
  api::HttpServer https(*runtime_, https_tls, api_server.Handler());
  https.ErrorLog = HttpsErrorLog;
  https.Quick = api_server.Quick();  // answers like GET /api/v1/me on the I/O threads
  https.Admit = api_server.Admit();  // callers checked on the head; camera calls and hashes in lanes of their own
  net::TlsOrRedirect front(*runtime_, *http_ln_);
  Queue<Status> served(1);  // one result: the serving task never blocks on it
  std::jthread serving([&] { served.TryPush(https.Serve(front)); });
  struct StopHttps {
    api::HttpServer& https;
    std::jthread& serving;
    ~StopHttps() {
      (void)https.Shutdown(5s);
      if (serving.joinable()) serving.join();
    }
  } stop_https{https, serving};

  // Declared before the tasks, which are joined before it goes.
  retention::Cleaner cleaner(*store_, *storage_);
  cleaner.DiskUsage = storage::DiskUsage;
  cleaner.Now = [] { return Now(); };
  storage::Archiver archiver(*storage_, *store_);
  archiver.Days = [this] { return StoredArchiveDays(*store_); };
  archiver.MinFreePercent = [this] { return StoredMinFreePercent(*store_); };
  Tasks tasks(cancel_scope);
  tasks.Start([&updates, scope] { updates.Run(scope); });
  tasks.Start([&archiver, scope] { archiver.Run(scope); });
  tasks.Start([this, &mirror, scope] {
    mirror.Run(scope, [this](const Context& c) { return store_->Cameras(c); });
  });
  tasks.Start([&cleaner, scope] { cleaner.Run(scope); });
  tasks.Start([this, scope] { Housekeeping(scope); });
  tasks.Start([&sampler, scope] { sampler.Run(scope); });
  tasks.Start([this, scope] { mounter_->Run(scope); });
  const HelperCalls helper_calls = HelperCalls::ForClient(helper_);
  tasks.Start([helper_calls, scope] { HardenJob(scope, helper_calls); });
  tasks.Start([helper_calls, scope] { TrimJob(scope, helper_calls); });
  tasks.Start([&clock_keeper, scope] { clock_keeper.Run(scope); });

  Log("Orvane-NVR {}: HTTPS on {}, RTSPS on {}", Version, http_ln_->Addr(), rtsps_->Addr().value_or(""));
  Log("TLS certificate SHA-256 fingerprint: {}", cert_->Load()->Fingerprint);
  std::call_once(ready_once_, [this] { ready_.set_value(); });

  Status result;
  if (auto got = served.Pop(ctx); got) {
    if (!*got && !Is(got->error(), api::ErrServerClosed)) result = Fail(got->error(), "https");
  }

  // The shutdown order: HTTPS (up to 5 s), the internal scope, a running
  // recordings move, ingest, the background tasks, then the RTSPS server;
  // the database stays for Close.
  (void)https.Shutdown(5s);
  serving.join();
  api_server.Close();  // a running re-indexing ends before the store can close
  cancel_scope();
  mover.Cancel();
  mover.Wait();
  ingest.Wait();
  camera_events.Wait();
  tasks.Join();
  controls.Close();
  rtsps_->Close();
  return result;
}

}  // namespace orvane::nvr
