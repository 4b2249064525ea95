// Camera control endpoints: what a camera can do and which device it is,
// moves, presets, lens, image settings and stream settings, all through the
// control manager, one call per camera at a time.
#include <nlohmann/json.hpp>

#include "internal/api/server_internal.hpp"
#include "internal/base/text.hpp"
#include "internal/control/json.hpp"
#include "internal/control/manager.hpp"

namespace orvane::api {

namespace {

using namespace std::chrono_literals;

// What an operation gives back: a JSON value (200), or nothing (204).
using OpResult = Result<std::optional<json::OrderedJson>>;
using ControlOp = std::function<OpResult(const Context&, control::Driver&)>;

// The success value of an operation with nothing to report; WithDriver answers it with 204.
std::optional<json::OrderedJson> None() { return std::nullopt; }

// The handlers are built alike: Access settles who may call, Decode reads a body if there is one,
// the handler checks the values, and WithDriver runs the driver call and writes the answer. A step
// that refuses has already answered, so the handler must return at once and write nothing more.
// The object keeps a reference to the server and no state per request, so the server must outlive
// it.
class Controls {
 public:
  explicit Controls(Server& s) : s_(s) {}

  // The access rule, before any body is read; answered when it refuses.
  std::optional<std::string> Access(ResponseWriter& w, Request& r, bool admin) {
    std::string id = r.Param("id");
    // No identity and a camera outside the caller's list get the same 404 that ControlError gives
    // for a missing camera, so the answer does not tell these cases apart. Whether the camera
    // exists is not checked here.
    const auth::Identity* who = IdentityOf(r);
    if (who == nullptr || !who->User.CanView(id)) {
      WriteError(w, 404, "camera not found");
      return std::nullopt;
    }
    // Comes after the view check, so a viewer gets 403 for a camera they can see and 404 for one
    // they cannot.
    if (admin && who->User.Role != "admin") {
      WriteError(w, 403, "only an administrator may change this");
      return std::nullopt;
    }
    // WithDriver uses this pointer without a check of its own, so a handler has to pass through
    // here first.
    if (s_.Controls == nullptr) {
      WriteError(w, 501, "camera controls are not available");
      return std::nullopt;
    }
    return id;
  }

  // Runs `op` through the manager with a 20 s limit and answers; true on success.
  bool WithDriver(ResponseWriter& w, Request& r, const std::string& id, const ControlOp& op) {
    // The limit covers the whole Do call, not just the part spent in the driver.
    auto [ctx, cancel] = WithTimeout(r.ctx, 20s);
    const auto start = std::chrono::steady_clock::now();
    std::optional<json::OrderedJson> value;
    // The operation gets the same ctx as the manager, so both share one deadline. A failing op
    // leaves the callback before value is set.
    auto st = s_.Controls->Do(ctx, id, [&, ctx = ctx](control::Driver& d) -> Status {
      ORVANE_TRY_ASSIGN(value, op(ctx, d));
      return {};
    });
    const auto took = std::chrono::steady_clock::now() - start;
    // A call of 1 s or less is not logged here, even when it failed.
    if (took > 1s) {
      // Rounds to 10 ms: 1234 ms is divided to 123.4, rounded to 123 and multiplied back to 1230
      // ms.
      const auto rounded = std::chrono::round<std::chrono::milliseconds>(took / 10) * 10;
      // The error goes through WithoutQuery before it is logged, just as ControlError does before
      // it sends an error of a kind it does not know.
      Log("controls: {} {} for {} took {} (err: {})", r.method, r.path, id,
          FormatDuration(std::chrono::duration_cast<Duration>(rounded)),
          st ? std::string("<nil>") : control::WithoutQuery(st.error()).what());
    }
    if (!st) {
      ControlError(w, st.error());
      return false;
    }
    if (value) WriteJSON(w, 200, *value);
    else w.WriteHeader(204);
    // The answer has been sent by now; handlers use the result to decide whether an audit record
    // is due.
    return true;
  }

  // Called after the answer has been written, so a failure can no longer change it and is only
  // logged. It runs on the request's own context, so the time the camera took does not count
  // against it.
  void Audit(Request& r, std::string_view action, std::string_view detail) {
    const auth::Identity* id = IdentityOf(r);
    if (auto st = s_.Store->Audit(r.ctx, id ? id->User.Username : "", RemoteIP(r), action, detail); !st)
      Log("audit: {}", st.error().what());
  }

  void Features(ResponseWriter& w, Request& r) {
    auto id = Access(w, r, false);
    if (!id) return;
    WithDriver(w, r, *id, [](const Context& ctx, control::Driver& d) -> OpResult {
      ORVANE_TRY_ASSIGN(auto f, d.Features(ctx));
      return control::ToJSON(f);
    });
  }

  void Device(ResponseWriter& w, Request& r) {
    auto id = Access(w, r, false);
    if (!id) return;
    WithDriver(w, r, *id, [](const Context&, control::Driver& d) -> OpResult {
      const auto info = d.Info();
      return json::OrderedJson{{"model", info.Model}, {"firmware", info.Firmware}};
    });
  }

  // Serves both the start and the stop route, which read the same body; a stop accepts a speed but
  // does not use it. No administrator is needed: whoever may view the camera may move it.
  void Move(ResponseWriter& w, Request& r, bool start) {
    auto id = Access(w, r, false);
    if (!id) return;
    control::Action action;
    double speed = 0;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true)
              .Field("action", action.Kind)
              .Field("direction", action.Direction)
              .Field("speed", speed)
              .Finish();
        }))
      return;
    // Checked before the driver is reached, so a bad action gets its 400 without waiting for the
    // camera.
    if (auto st = action.Validate(); !st) return WriteError(w, 400, st.error().what());
    // Absent and 0 mean "half speed"; anything else is clamped into 0..1.
    if (speed == 0) speed = 0.5;
    // For example -2 becomes 0, 0.3 stays and 7 becomes 1. The test for 0 has to come before this
    // line: after it, a negative speed would be 0 as well and turn into half speed.
    speed = std::clamp(speed, 0.0, 1.0);
    WithDriver(w, r, *id, [&](const Context& ctx, control::Driver& d) -> OpResult {
      if (start) ORVANE_TRY(d.Start(ctx, action, speed));
      else ORVANE_TRY(d.Stop(ctx, action));
      return None();
    });
  }

  void Presets(ResponseWriter& w, Request& r) {
    auto id = Access(w, r, false);
    if (!id) return;
    WithDriver(w, r, *id, [](const Context& ctx, control::Driver& d) -> OpResult {
      ORVANE_TRY_ASSIGN(auto list, d.Presets(ctx));
      // Made an array from the start, so a camera without presets gives [] and not null. The
      // setting and stream lists do the same.
      json::OrderedJson out = json::OrderedJson::array();
      for (const auto& p : list) out.push_back(control::ToJSON(p));
      return out;
    });
  }

  void GoTo(ResponseWriter& w, Request& r) {
    auto id = Access(w, r, false);
    if (!id) return;
    control::Preset p;
    if (!Decode(w, r, [&](const json::Json& j) { return control::FromJSON(j, p); })) return;
    // Only the ID is required; the rest of the preset goes to the driver as it was decoded.
    if (p.ID.empty()) return WriteError(w, 400, "id is required");
    WithDriver(w, r, *id, [&](const Context& ctx, control::Driver& d) -> OpResult {
      ORVANE_TRY(d.GoTo(ctx, p));
      return None();
    });
  }

  void SavePreset(ResponseWriter& w, Request& r) {
    auto id = Access(w, r, true);
    if (!id) return;
    std::string name;
    std::optional<control::Preset> replacing;
    if (!Decode(w, r, [&](const json::Json& j) -> Status {
          // A copy, because replacing is read separately and has to be taken out before the
          // decoder below, which is told about name alone, sees the object.
          json::Json rest = j;
          if (j.is_object() && j.contains("replacing")) {
            // null counts as absent and leaves replacing empty. An error while reading the preset
            // fails the whole decode.
            if (!j["replacing"].is_null()) {
              control::Preset p;
              ORVANE_TRY(control::FromJSON(j["replacing"], p));
              replacing = std::move(p);
            }
            rest.erase("replacing");
          }
          return json::ObjectDecoder(rest, true).Field("name", name).Finish();
        }))
      return;
    // size() counts bytes, so a name in two-byte UTF-8 letters reaches the limit after 50 of them.
    if (name.empty() || name.size() > 100) return WriteError(w, 400, "name is required");
    const bool ok = WithDriver(w, r, *id, [&](const Context& ctx, control::Driver& d) -> OpResult {
      ORVANE_TRY_ASSIGN(auto saved, d.SavePreset(ctx, name, replacing));
      // The client gets the preset as the driver returned it, not an echo of the request.
      return control::ToJSON(saved);
    });
    if (ok) Audit(r, "camera.preset.save", fmt::format("{}: {}", *id, name));
  }

  void DeletePreset(ResponseWriter& w, Request& r) {
    auto id = Access(w, r, true);
    if (!id) return;
    control::Preset p;
    if (!Decode(w, r, [&](const json::Json& j) { return control::FromJSON(j, p); })) return;
    if (p.ID.empty()) return WriteError(w, 400, "id is required");
    const bool ok = WithDriver(w, r, *id, [&](const Context& ctx, control::Driver& d) -> OpResult {
      ORVANE_TRY(d.DeletePreset(ctx, p));
      return None();
    });
    // The name is the one the client sent; as just the ID is checked above, it may be empty in the
    // record.
    if (ok) Audit(r, "camera.preset.delete", fmt::format("{}: {}", *id, p.Name));
  }

  void Lens(ResponseWriter& w, Request& r) {
    auto id = Access(w, r, false);
    if (!id) return;
    WithDriver(w, r, *id, [](const Context& ctx, control::Driver& d) -> OpResult {
      ORVANE_TRY_ASSIGN(auto lens, d.Lens(ctx));
      return control::ToJSON(lens);
    });
  }

  void SetLens(ResponseWriter& w, Request& r) {
    auto id = Access(w, r, false);
    if (!id) return;
    std::string axis;
    std::int64_t position = 0;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true).Field("axis", axis).Field("position", position).Finish();
        }))
      return;
    // An absent axis leaves the text empty and is refused here too. The position is passed to the
    // driver without a range check.
    if (axis != "zoom" && axis != "focus") return WriteError(w, 400, "axis must be zoom or focus");
    WithDriver(w, r, *id, [&](const Context& ctx, control::Driver& d) -> OpResult {
      ORVANE_TRY(d.SetLens(ctx, axis, position));
      return None();
    });
  }

  void Settings(ResponseWriter& w, Request& r) {
    auto id = Access(w, r, false);
    if (!id) return;
    WithDriver(w, r, *id, [](const Context& ctx, control::Driver& d) -> OpResult {
      ORVANE_TRY_ASSIGN(auto list, d.Settings(ctx));
      json::OrderedJson out = json::OrderedJson::array();
      for (const auto& s : list) out.push_back(control::ToJSON(s));
      return out;
    });
  }

  void ChangeSetting(ResponseWriter& w, Request& r) {
    auto id = Access(w, r, true);
    if (!id) return;
    control::Setting setting;
    if (!Decode(w, r, [&](const json::Json& j) { return control::FromJSON(j, setting); })) return;
    // Set after decoding, so the id in the path wins over one in the body.
    setting.ID = r.Param("setting");
    const bool ok = WithDriver(w, r, *id, [&](const Context& ctx, control::Driver& d) -> OpResult {
      ORVANE_TRY(d.Change(ctx, setting));
      return None();
    });
    // The record names the camera and the setting, not the new value.
    if (ok) Audit(r, "camera.setting", fmt::format("{}: {}", *id, setting.ID));
  }

  void Streams(ResponseWriter& w, Request& r) {
    auto id = Access(w, r, false);
    if (!id) return;
    WithDriver(w, r, *id, [](const Context& ctx, control::Driver& d) -> OpResult {
      ORVANE_TRY_ASSIGN(auto list, d.Streams(ctx));
      json::OrderedJson out = json::OrderedJson::array();
      for (const auto& s : list) out.push_back(control::ToJSON(s));
      return out;
    });
  }

  void SetStreamList(ResponseWriter& w, Request& r) {
    auto id = Access(w, r, true);
    if (!id) return;
    std::vector<control::StreamVideo> list;
    if (!Decode(w, r, [&](const json::Json& j) { return control::FromJSON(j, list); })) return;
    // The checks on the list are in SetStreams, which the route for a single stream uses as well.
    SetStreams(w, r, *id, list);
  }

  void SetOneStream(ResponseWriter& w, Request& r) {
    auto id = Access(w, r, true);
    if (!id) return;
    control::StreamVideo one;
    if (!Decode(w, r, [&](const json::Json& j) { return control::FromJSON(j, one); })) return;
    // The path wins over a stream named in the body. SetStreams still checks it, so a path ending
    // in a name other than main or sub gets 400.
    one.Stream = r.Param("stream");
    SetStreams(w, r, *id, {one});
  }

  // Expects that Access has already allowed an administrator. The whole list is checked before the
  // driver is called, so a bad second entry cannot leave the first one applied.
  void SetStreams(ResponseWriter& w, Request& r, const std::string& id, const std::vector<control::StreamVideo>& list) {
    if (list.empty()) return WriteError(w, 400, "no stream to set");
    bool seen_main = false, seen_sub = false;
    for (const auto& s : list) {
      // A name that is neither main nor sub also picks seen_sub, but the next test refuses it
      // before the flag is set. With main, sub both flags end up true; with main, main the second
      // entry finds seen_main set and is refused.
      bool& seen = s.Stream == "main" ? seen_main : seen_sub;
      if ((s.Stream != "main" && s.Stream != "sub") || seen)
        return WriteError(w, 400, "the stream is main or sub, each at most once");
      seen = true;
      // Width and height may both be 0 but not one alone: 0×0 passes and 1920×0 is refused.
      if (s.Width < 0 || s.Height < 0 || s.FrameRate < 0 || s.BitRate < 0 || s.KeyInterval < 0 ||
          ((s.Width == 0) != (s.Height == 0)))
        return WriteError(w, 400, "width and height go together, and no value is negative");
    }
    const bool ok = WithDriver(w, r, id, [&](const Context& ctx, control::Driver& d) -> OpResult {
      ORVANE_TRY(d.SetStreams(ctx, list));
      return None();
    });
    if (!ok) return;
    // One audit record for each stream, although the driver got the list in a single call.
    for (const auto& s : list) {
      std::string detail = fmt::format("{} {}: {}×{} {} {} fps {} kbit/s", id, s.Stream, s.Width, s.Height, s.Codec,
                                       s.FrameRate, s.BitRate);
      if (s.KeyInterval > 0) detail += fmt::format(", key frames {} s apart", FormatG(s.KeyInterval));
      Audit(r, "camera.stream", detail);
    }
  }

 private:
  Server& s_;
};

}  // namespace

// Turns an error from the control manager or a driver into the HTTP answer. The first match wins,
// so the known kinds have to stay above the fallback at the end. 502 stands for trouble on the
// camera's side: a refused login, no answer, or an error of no known kind.
void ControlError(ResponseWriter& w, const Error& err) {
  if (Is(err, store::ErrNotFound)) return WriteError(w, 404, "camera not found");
  if (Is(err, control::ErrUnsupported)) return WriteError(w, 400, err.what());
  if (Is(err, control::ErrNoProtocol) || Is(err, control::ErrTalkBusy)) return WriteError(w, 409, err.what());
  if (Is(err, control::ErrRejected)) return WriteError(w, 502, "the camera refused the NVR's login for it");
  // Applies when the error carries a reason text, which is then sent as it is. ErrRejected is
  // tested before this and gets a fixed text instead.
  if (auto reason = control::RejectedReason(err)) return WriteError(w, 422, *reason);
  // Running into the 20 s limit of WithDriver ends here, so a slow camera and an unreachable one
  // read the same to the client.
  if (Is(err, ErrDeadlineExceeded) || control::IsUnreachable(err)) return WriteError(w, 502, "the camera did not answer");
  WriteError(w, 502, control::WithoutQuery(err).what());
}

void RegisterControlRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  // Each route's closure holds a copy of this pointer, so the handlers stay alive after this
  // function returns.
  auto h = std::make_shared<Controls>(s);
  // The wrapper asks for a signed-in user and no more; the camera and administrator rules depend
  // on the id and are left to Controls::Access. Member functions fit fn directly because the
  // object counts as their first argument; Move needs a lambda to supply its extra start flag.
  const auto add = [&](const char* method, const char* pattern, std::function<void(Controls&, ResponseWriter&, Request&)> fn) {
    // Each waits on the camera: camera slots, not ordinary ones.
    router.Handle(method, pattern, wrap(Access::kSignedIn, [h, fn](ResponseWriter& w, Request& r) { fn(*h, w, r); }),
                  {}, Lane::kCamera);
  };
  add("GET", "cameras/{id}/controls", &Controls::Features);
  add("GET", "cameras/{id}/device", &Controls::Device);
  add("POST", "cameras/{id}/controls/start", [](Controls& c, ResponseWriter& w, Request& r) { c.Move(w, r, true); });
  add("POST", "cameras/{id}/controls/stop", [](Controls& c, ResponseWriter& w, Request& r) { c.Move(w, r, false); });
  add("GET", "cameras/{id}/controls/presets", &Controls::Presets);
  add("POST", "cameras/{id}/controls/presets/goto", &Controls::GoTo);
  add("POST", "cameras/{id}/controls/presets", &Controls::SavePreset);
  add("POST", "cameras/{id}/controls/presets/delete", &Controls::DeletePreset);
  add("GET", "cameras/{id}/controls/lens", &Controls::Lens);
  add("PUT", "cameras/{id}/controls/lens", &Controls::SetLens);
  add("GET", "cameras/{id}/controls/settings", &Controls::Settings);
  add("PUT", "cameras/{id}/controls/settings/{setting}", &Controls::ChangeSetting);
  add("GET", "cameras/{id}/controls/streams", &Controls::Streams);
  add("PUT", "cameras/{id}/controls/streams", &Controls::SetStreamList);
  add("PUT", "cameras/{id}/controls/streams/{stream}", &Controls::SetOneStream);
}

}  // namespace orvane::api
