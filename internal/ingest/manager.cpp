#include "internal/ingest/manager.hpp"

#include <fmt/format.h>

#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/ingest/source.hpp"
#include "internal/storage/storage.hpp"

namespace orvane::ingest {

using namespace std::chrono_literals;

// How one stream is recorded, fixed when its runner is built.
struct Manager::Mode {
  std::string camera_id;
  schedule::Schedule schedule;
  std::vector<std::string> record_with;
  bool recorded = false;
  bool events_only = false;
};

// One camera row started. Immutable once built, except `tasks`, which only
// the one who took the runner out of the map (or Close) joins.
struct Manager::CameraRunner {
  store::Camera row;
  CancelFunc cancel;
  std::vector<std::shared_ptr<StreamRunner>> streams;  // "main" before "sub"
  std::vector<std::jthread> tasks;                     // one per stream

  void Stop() {
    if (cancel) cancel();
    for (auto& t : tasks)
      if (t.joinable()) t.join();
  }
};

json::OrderedJson ToJSON(const CameraStatus& s) {
  json::OrderedJson j;
  j["id"] = s.ID;
  j["enabled"] = s.Enabled;
  j["streams"] = json::OrderedJson::array();
  for (const auto& st : s.Streams) j["streams"].push_back(ToJSON(st));
  return j;
}

void AppendJSON(std::string& out, const CameraStatus& s, bool errors) {
  out += R"({"id":)";
  json::AppendString(out, s.ID);
  out += s.Enabled ? R"(,"enabled":true,"streams":[)" : R"(,"enabled":false,"streams":[)";
  for (std::size_t i = 0; i < s.Streams.size(); ++i) {
    if (i > 0) out += ',';
    AppendJSON(out, s.Streams[i], errors);
  }
  out += "]}";
}

std::string StatusJSON(const std::vector<CameraStatus>& list) {
  json::OrderedJson j = json::OrderedJson::array();
  for (const auto& c : list) j.push_back(ToJSON(c));
  return json::Dump(j);
}

namespace {

ManagerHooks WithDefaults(ManagerHooks h) {
  if (h.Timing == nullptr) h.Timing = &SystemTimer();
  return h;
}

}  // namespace

Manager::Manager(store::Store& store, const secrets::Box& box, storage::Storage& storage, Publisher* live,
                 ManagerHooks hooks)
    : store_(store),
      box_(box),
      hooks_(WithDefaults(std::move(hooks))),
      folders_(std::make_unique<recorder::StorageFolders>(storage)),
      live_(live),
      settings_(std::make_shared<const store::Settings>(store::DefaultSettings)) {}

Manager::~Manager() { Close(); }

orvane::Status Manager::Start(const Context& scope) {
  auto settings = store_.Settings(scope);
  if (!settings) return std::unexpected(settings.error());
  auto cameras = store_.Cameras(scope);
  if (!cameras) return std::unexpected(cameras.error());
  {
    std::lock_guard lock(mu_);
    scope_ = scope;
    StoreSettings(std::make_shared<const store::Settings>(std::move(*settings)));
  }
  for (const auto& row : *cameras) {
    auto camera_lock = CameraLock(row.ID);
    std::lock_guard reload(*camera_lock);
    std::lock_guard lock(mu_);
    // A Reload that ran meanwhile started the camera from a fresher row.
    if (cameras_.contains(row.ID)) continue;
    StartCamera(row);
  }
  return {};
}

void Manager::SetSettings(const store::Settings& settings) {
  StoreSettings(std::make_shared<const store::Settings>(settings));
}

std::shared_ptr<const store::Settings> Manager::CurrentSettings() {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

void Manager::StoreSettings(std::shared_ptr<const store::Settings> settings) {
  std::lock_guard lock(settings_mu_);
  settings_.swap(settings);  // the old copy goes after the lock
}

orvane::Status Manager::Reload(const Context& ctx, std::string_view camera_id) {
  // One reload of a camera at a time: two overlapping ones could otherwise
  // both find it stopped and both start it, recording every stream twice.
  auto camera_lock = CameraLock(camera_id);
  std::lock_guard reload(*camera_lock);
  StopCamera(camera_id);
  auto row = store_.Camera(ctx, camera_id);
  if (!row) {
    if (Is(row.error(), store::ErrNotFound)) return {};
    return std::unexpected(row.error());
  }
  std::lock_guard lock(mu_);
  StartCamera(*row);
  return {};
}

std::shared_ptr<std::mutex> Manager::CameraLock(std::string_view camera_id) {
  std::lock_guard lock(locks_mu_);
  auto it = camera_locks_.find(camera_id);
  if (it == camera_locks_.end()) it = camera_locks_.emplace(std::string(camera_id), std::make_shared<std::mutex>()).first;
  return it->second;
}

Duration Manager::SegmentDuration() {
  const int s = CurrentSettings()->SegmentSeconds;
  return s > 0 ? Duration(std::chrono::seconds(s)) : Duration(60s);
}
Duration Manager::EventPre() { return std::chrono::seconds(CurrentSettings()->EventPreSeconds); }
Duration Manager::EventPost() { return std::chrono::seconds(CurrentSettings()->EventPostSeconds); }

bool Manager::Forced(const Mode& m, Time t) {
  const Duration window = EventPost();
  if (hooks_.Triggered && hooks_.Triggered(m.camera_id, t, window)) return true;
  for (const auto& other : m.record_with) {
    if (hooks_.Triggered && hooks_.Triggered(other, t, window)) return true;
    if (hooks_.EventActive && hooks_.EventActive(other, t, window)) return true;
  }
  return false;
}

bool Manager::RecordingAt(const Mode& m, Time t) {
  if (!m.recorded) return false;
  if (m.schedule.Active(t)) {
    if (!m.events_only) return true;
    // In schedule an events-only stream records around its own events, and,
    // as outside it, whenever a trigger or a linked camera forces it.
    if (hooks_.EventActive && hooks_.EventActive(m.camera_id, t, EventPost())) return true;
  }
  return Forced(m, t);
}

void Manager::StartCamera(const store::Camera& row) {
  if (closed_ || !scope_ || scope_->Done()) return;
  auto [camera_ctx, cancel] = WithCancel(*scope_);
  auto c = std::make_shared<CameraRunner>();
  c->row = row;
  c->cancel = cancel;
  if (auto old = cameras_.find(row.ID); old != cameras_.end()) {
    // Not reached while starts and stops of a camera are serialised; if it
    // were, the old streams must not go on recording beside the new ones.
    old->second->cancel();
  }
  cameras_[row.ID] = c;
  if (!row.Enabled) return;

  std::string password;
  if (!row.Password.empty()) {  // empty: the camera has no password
    auto opened = box_.Open(row.Password);
    if (opened) password = std::move(*opened);
    else Log("camera {}: {}", Quote(row.ID), opened.error().what());
  }

  struct StreamRow {
    const char* name;
    const std::string& url;
    bool record;
    bool events_only;
    const std::vector<std::int64_t>& locations;
  };
  const StreamRow streams[] = {
      {"main", row.MainURL, row.RecordMain, row.MainEventsOnly, row.MainLocations},
      {"sub", row.SubURL, row.RecordSub, row.SubEventsOnly, row.SubLocations},
  };
  for (const StreamRow& s : streams) {
    if (s.url.empty()) continue;
    auto mode = std::make_shared<Mode>();
    mode->camera_id = row.ID;
    mode->schedule = row.Schedule;
    mode->record_with = row.RecordWith;
    mode->recorded = s.record && !row.RecordingPaused;
    mode->events_only = s.events_only;

    StreamConfig cfg;
    cfg.camera_id = row.ID;
    cfg.stream = s.name;
    cfg.url = s.url;
    cfg.source = row.Source();
    cfg.user = row.Username;
    cfg.password = password;
    cfg.fingerprint = row.TLSFingerprint;

    recorder::Config rc;
    rc.Store = &store_;
    rc.Storage = folders_.get();
    rc.Locations = s.locations;
    if (row.MirrorLocation != 0 && hooks_.Mirror != nullptr)
      rc.OnComplete = [mirror = hooks_.Mirror, location = row.MirrorLocation](const store::Segment& seg) {
        mirror->Enqueue(seg, location);
      };
    rc.CameraID = row.ID;
    rc.Stream = s.name;
    rc.SegmentDuration = [this] { return SegmentDuration(); };
    rc.EventsOnly = mode->events_only && mode->recorded;
    rc.KeepDamaged = row.KeepDamaged;
    rc.Now = [timer = hooks_.Timing] { return timer->Now(); };
    if (!mode->recorded) {
      rc.Active = [](Time) { return false; };
      rc.PreRecord = [] { return Duration(0); };
      cfg.on_demand = [] { return true; };  // pulled only for live viewers
    } else if (!mode->events_only) {
      rc.Active = [this, mode](Time t) { return RecordingAt(*mode, t); };
      rc.PreRecord = [] { return Duration(0); };
    } else {
      rc.Active = [this, mode](Time t) { return RecordingAt(*mode, t); };
      rc.PreRecord = [this] { return EventPre(); };
      // With no time before events to keep, nothing needs the stream
      // between events: it connects when one begins.
      cfg.on_demand = [this] { return EventPre() == Duration(0); };
      cfg.recording = [this, mode](Time t) { return RecordingAt(*mode, t); };
    }

    Connector connect = hooks_.Connect;
    if (!connect && cfg.source == "baichuan")
      connect = hooks_.Baichuan ? hooks_.Baichuan : Connector([](const Context&, StreamRunner&) -> orvane::Status {
        return std::unexpected(ErrNoBaichuan);
      });
    auto runner = std::make_shared<StreamRunner>(std::move(cfg), std::make_unique<recorder::Recorder>(std::move(rc)),
                                                 live_, *hooks_.Timing, std::move(connect));
    if (mode->recorded) runner->SetState(State::kConnecting);
    c->streams.push_back(runner);
    {
      std::lock_guard lock(tasks_mu_);
      ++tasks_;
    }
    c->tasks.emplace_back([this, runner, ctx = camera_ctx] {
      runner->Run(ctx);
      std::lock_guard lock(tasks_mu_);
      if (--tasks_ == 0) tasks_cv_.notify_all();
    });
  }
}

void Manager::StopCamera(std::string_view camera_id) {
  std::shared_ptr<CameraRunner> c;
  {
    std::lock_guard lock(mu_);
    auto it = cameras_.find(camera_id);
    if (it == cameras_.end()) return;
    c = std::move(it->second);
    cameras_.erase(it);
  }
  // Outside the lock: Status, Recording and Watch stay responsive while the
  // camera's connections end and its recordings close.
  c->Stop();
}

std::shared_ptr<StreamRunner> Manager::Runner(std::string_view camera_id, std::string_view stream) {
  std::lock_guard lock(mu_);
  auto it = cameras_.find(camera_id);
  if (it == cameras_.end()) return nullptr;
  for (const auto& r : it->second->streams)
    if (r->config().stream == stream) return r;
  return nullptr;
}

bool Manager::Recording(std::string_view camera_id, std::string_view stream) {
  auto r = Runner(camera_id, stream);
  return r && r->recorder() != nullptr && r->recorder()->Status().Recording;
}

std::pair<std::function<void()>, bool> Manager::Watch(std::string_view camera_id, std::string_view stream) {
  auto r = Runner(camera_id, stream);
  if (!r || !r->config().on_demand) return {[] {}, false};
  r->AddViewers(1);
  const bool may_connect = r->config().on_demand();
  // The release may come after the runner ended (or the manager went): it
  // holds the runner weakly and acts once.
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<StreamRunner> weak = r;
  return {[weak, released] {
            if (released->exchange(true)) return;
            if (auto runner = weak.lock()) runner->AddViewers(-1);
          },
          may_connect};
}

ingest::CameraStatus Manager::StatusOf(const CameraRunner& c) {
  ingest::CameraStatus s;
  s.ID = c.row.ID;
  s.Enabled = c.row.Enabled;
  for (const auto& r : c.streams) s.Streams.push_back(r->Status());
  return s;
}

std::vector<ingest::CameraStatus> Manager::Status() {
  std::vector<std::shared_ptr<CameraRunner>> list;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : cameras_) list.push_back(c);  // the map keeps byte order
  }
  std::vector<ingest::CameraStatus> out;
  for (const auto& c : list) out.push_back(StatusOf(*c));
  return out;
}

std::optional<ingest::CameraStatus> Manager::CameraStatus(std::string_view camera_id) {
  std::shared_ptr<CameraRunner> c;
  {
    std::lock_guard lock(mu_);
    auto it = cameras_.find(camera_id);
    if (it == cameras_.end()) return std::nullopt;
    c = it->second;
  }
  return StatusOf(*c);
}

void Manager::Wait() {
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [this] { return tasks_ == 0; });
}

void Manager::Close() {
  std::map<std::string, std::shared_ptr<CameraRunner>, std::less<>> cameras;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cameras.swap(cameras_);
  }
  for (auto& [id, c] : cameras) c->Stop();
  // Reloads in flight stop what they took out of the map themselves.
  Wait();
}

}  // namespace orvane::ingest
