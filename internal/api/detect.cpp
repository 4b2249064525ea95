// Camera detection and connection tests: what answers at an address, whether
// a stream opens, whether a control protocol answers; nothing is stored. The
// camera work runs through the hooks the NVR core sets; the camera's verdict
// is always a 200 with "ok", an error status means the request was refused.
#include <nlohmann/json.hpp>

#include "internal/api/cameras_internal.hpp"
#include "internal/api/server_internal.hpp"
#include "internal/control/control.hpp"
#include "internal/detect/detect.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/tlsutil/fingerprint.hpp"

namespace orvane::api {

namespace {

using namespace std::chrono_literals;

// Answers a request that relies on the stored password but names a host the camera wasn't saved
// with. Without this refusal, a changed address would be enough to have the password sent to
// another machine.
constexpr std::string_view kOtherHost =
    "the address differs from the camera's saved one; enter the camera's password again";

// The body for a camera that didn't pass. The ordered type keeps "ok" in front of "error".
json::OrderedJson Fails(const Error& err) {
  json::OrderedJson j;
  j["ok"] = false;
  j["error"] = err.what();
  return j;
}

// Starts from an explicit array: a default JSON value is null, so an empty codec list would
// otherwise come out as null instead of [].
json::OrderedJson Codecs(const std::vector<std::string>& codecs) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& c : codecs) list.push_back(c);
  return list;
}

// The three handlers follow one order: decode, check the input, settle the password, check that
// the hook is set, then call it under a time limit. A helper that returns false or nullopt has
// already written the answer, so the caller must return without writing again. One object serves
// all requests and holds nothing but the server reference, so request data has to stay in local
// variables.
class Detection {
 public:
  explicit Detection(Server& s) : s_(s) {}

  void DetectCamera(ResponseWriter& w, Request& r) {
    detect::Request in;
    // Optional, to tell a missing key from an empty text: "" is a typed password and is used as it
    // is, while a missing key lets the stored one be looked up.
    std::optional<std::string> password;
    std::string camera_id;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true)
              .Field("host", in.host)
              .Field("port", in.port)
              .Field("username", in.username)
              .Field("password", password)
              .Field("secure", in.secure)
              .Field("tls_fingerprint", in.tls_fingerprint)
              .Field("camera_id", camera_id)
              .Finish();
        }))
      return;
    // Sizes are in bytes and the limits are inclusive: a host of 1024 passes, one of 1025 is
    // refused.
    if (in.host.size() > 1024 || in.username.size() > 128 || in.username.find_first_of(":\r\n") != std::string::npos)
      return WriteError(w, 400, "invalid host or username");
    if (!Fingerprint(w, in.tls_fingerprint)) return;
    // A typed password wins. The camera is then not loaded at all, and camera_id only serves as
    // the suggested id below.
    if (password) {
      in.password = *password;
    } else if (!camera_id.empty()) {
      auto c = Camera(w, r, camera_id);
      if (!c) return;
      // The password goes where detection itself will connect. A request
      // it cannot read is refused by detection before any connection, and
      // gets no stored password either.
      auto host = detect::HostOf(in);
      if (host) {
        auto stored = StoredPassword(w, *c, {*host});
        if (!stored) return;
        in.password = std::move(*stored);
      }
    }
    // Checked after the input, so a bad request gets its 400 or 404 even where the hook isn't set.
    if (!s_.Detect) return WriteError(w, 501, "auto detect is not available");
    // Written before the camera is contacted, so failed attempts leave an entry too.
    WriteAudit(s_, r, "camera.detect", in.host);
    auto [ctx, cancel] = WithTimeout(r.ctx, 90s);
    auto found = s_.Detect(ctx, in);
    if (!found) return WriteJSON(w, 200, Fails(found.error()));
    json::OrderedJson out;
    out["ok"] = true;
    out["result"] = detect::ToJSON(*found);
    // A stored camera keeps its own id. Otherwise one is made from the detected name: "Garage Cam"
    // gives "garage-cam", or "garage-cam-2" when that is taken. This uses r.ctx, not the context
    // whose 90 seconds detection may have used up.
    out["suggested_id"] = !camera_id.empty() ? camera_id : SuggestID(s_, r.ctx, found->name);
    WriteJSON(w, 200, out);
  }

  void TestCamera(ResponseWriter& w, Request& r) {
    std::string camera_id, url, username, fingerprint, source, stream;
    std::optional<std::string> password;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true)
              .Field("camera_id", camera_id)
              .Field("url", url)
              .Field("username", username)
              .Field("password", password)
              .Field("tls_fingerprint", fingerprint)
              .Field("source", source)
              .Field("stream", stream)
              .Finish();
        }))
      return;
    if (!source.empty() && source != "rtsp" && source != "baichuan")
      return WriteError(w, 400, "source must be rtsp or baichuan");
    if (!stream.empty() && stream != "main" && stream != "sub") return WriteError(w, 400, "stream must be main or sub");
    // Filled in before the stream picks the saved address and goes to the Baichuan probe; both
    // need "main" or "sub", not an empty text.
    if (stream.empty()) stream = "main";
    const bool baichuan = source == "baichuan";
    // BadRequest answers the errors it recognises as the caller's; what it declines goes out as an
    // internal error.
    if (auto st = ValidateCameraURL("url", url, true); !st) {
      if (!BadRequest(w, st.error())) InternalError(w, st.error());
      return;
    }
    if (!Fingerprint(w, fingerprint)) return;
    std::string secret = password.value_or("");
    if (!password && !camera_id.empty()) {
      auto c = Camera(w, r, camera_id);
      if (!c) return;
      // Ingest already streams what is asked for: its codecs answer without
      // a second connection, which a Baichuan camera may refuse.
      const std::string& stored_url = stream == "sub" ? c->SubURL : c->MainURL;
      // Source, address and username must all equal the saved ones. If one differed, the running
      // stream would confirm settings that were never tried.
      if (baichuan && c->Source() == "baichuan" && url == stored_url && username == c->Username) {
        // A stream in another state proves nothing about the camera, so the request goes on to a
        // real probe.
        if (auto live = StreamStatus(s_, c->ID, stream); live && live->State == "streaming") {
          json::OrderedJson out;
          out["ok"] = true;
          out["codecs"] = Codecs(live->Codecs);
          // Only this answer has the key, which tells it from the result of a fresh connection.
          out["live"] = true;
          return WriteJSON(w, 200, out);
        }
      }
      auto stored = StoredPassword(w, *c, {URLHost(url)});
      if (!stored) return;
      secret = std::move(*stored);
    }
    // Without Probe both sources get 501; a Baichuan test needs ProbeBaichuan as well.
    if (!s_.Probe || (baichuan && !s_.ProbeBaichuan)) return WriteError(w, 501, "probing is not available");
    auto [ctx, cancel] = WithTimeout(r.ctx, 15s);
    // The two hooks differ in their last argument: Baichuan is told which stream to open, while
    // the RTSP probe gets the fingerprint and takes the stream from the address alone.
    auto codecs = baichuan ? s_.ProbeBaichuan(ctx, url, username, secret, stream)
                           : s_.Probe(ctx, url, username, secret, fingerprint);
    if (!codecs) return WriteJSON(w, 200, Fails(codecs.error()));
    json::OrderedJson out;
    out["ok"] = true;
    out["codecs"] = Codecs(*codecs);
    WriteJSON(w, 200, out);
  }

  void TestControls(ResponseWriter& w, Request& r) {
    control::Target target;
    std::string camera_id;
    std::optional<std::string> password;
    // Wider than the port in the target, so that -1 and 65536 reach the range check as they were
    // sent. A missing key leaves 0, which passes.
    std::int64_t port = 0;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true)
              .Field("camera_id", camera_id)
              .Field("main_url", target.URL)
              .Field("sub_url", target.SubURL)
              .Field("username", target.Username)
              .Field("password", password)
              .Field("vendor", target.Vendor)
              .Field("control_port", port)
              .Finish();
        }))
      return;
    const std::string& v = target.Vendor;
    // The vendor must come with the request, even when camera_id names a stored camera; it isn't
    // filled in from there.
    if (v != "foscam" && v != "reolink" && v != "hikvision" && v != "onvif")
      return WriteError(w, 400, "vendor must be foscam, reolink, hikvision or onvif");
    if (port < 0 || port > 65535) return WriteError(w, 400, "control_port must be 0–65535");
    target.Port = static_cast<int>(port);
    // Main first, then sub: the same request always gets the same answer.
    for (auto [field, address, required] : {std::tuple{"main_url", &target.URL, true},
                                            std::tuple{"sub_url", &target.SubURL, false}}) {
      if (auto st = ValidateCameraURL(field, *address, required); !st) {
        if (!BadRequest(w, st.error())) InternalError(w, st.error());
        return;
      }
    }
    target.Password = password.value_or("");
    if (!password && !camera_id.empty()) {
      auto c = Camera(w, r, camera_id);
      if (!c) return;
      std::vector<std::string> hosts;
      for (const std::string* address : {&target.URL, &target.SubURL})
        if (!address->empty()) hosts.push_back(URLHost(*address));
      auto stored = StoredPassword(w, *c, hosts);
      if (!stored) return;
      target.Password = std::move(*stored);
    }
    if (!s_.CheckControls) return WriteError(w, 501, "checking controls is not available");
    auto [ctx, cancel] = WithTimeout(r.ctx, 20s);
    if (auto st = s_.CheckControls(ctx, target); !st) return WriteJSON(w, 200, Fails(st.error()));
    json::OrderedJson out;
    out["ok"] = true;
    WriteJSON(w, 200, out);
  }

 private:
  // Brings a non-empty fingerprint to its canonical form; false when refused (answered).
  bool Fingerprint(ResponseWriter& w, std::string& fingerprint) {
    if (fingerprint.empty()) return true;
    auto f = tlsutil::NormalizeFingerprint(fingerprint);
    if (!f) {
      WriteError(w, 400, "tls_fingerprint: " + f.error().what());
      return false;
    }
    // Changes the caller's variable, so the hooks see one spelling only. 64 hex digits become 32
    // pairs joined by ":", which is 64 + 31 = 95 characters.
    fingerprint = std::move(*f);
    return true;
  }

  // Loads a stored camera; an unknown id is answered through StoreError as "camera not found".
  std::optional<store::Camera> Camera(ResponseWriter& w, Request& r, const std::string& id) {
    auto c = s_.Store->Camera(r.ctx, id);
    if (!c) {
      StoreError(w, c.error(), "camera");
      return std::nullopt;
    }
    return std::move(*c);
  }

  // The camera's stored password, opened, when every host it would go to is
  // one of the camera's saved ones; nullopt when refused (answered).
  std::optional<std::string> StoredPassword(ResponseWriter& w, const store::Camera& c,
                                            const std::vector<std::string>& hosts) {
    const auto saved = PasswordHosts(c);
    // All hosts are checked before the password is opened. An empty list would pass, so each
    // caller must name at least one host; TestControls can rely on main_url, which is required.
    for (const auto& host : hosts) {
      if (!PasswordAllowed(c, saved, host)) {
        WriteError(w, 400, kOtherHost);
        return std::nullopt;
      }
    }
    // No password is a valid result, not a refusal: callers get an empty string, which they must
    // tell from nullopt. It also needs no box.
    if (c.Password.empty()) return std::string();
    if (s_.Box == nullptr) {
      InternalError(w, NewError("no box to open camera passwords"));
      return std::nullopt;
    }
    auto opened = s_.Box->Open(c.Password);
    if (!opened) {
      InternalError(w, Wrap(opened.error(), "open camera password"));
      return std::nullopt;
    }
    return std::move(*opened);
  }

  // A reference, so the server must outlive the routes that hold this object.
  Server& s_;
};

}  // namespace

void RegisterDetectRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  // Shared by the three route closures, which keep it alive after this function returns.
  auto h = std::make_shared<Detection>(s);
  // Takes a member function pointer, so every route gets the same administrator check and the same
  // lane.
  const auto add = [&](const char* pattern, void (Detection::*fn)(ResponseWriter&, Request&)) {
    // Each waits on the camera: camera slots, not ordinary ones.
    router.Handle("POST", pattern, wrap(Access::kAdmin, [h, fn](ResponseWriter& w, Request& r) { ((*h).*fn)(w, r); }),
                  {}, Lane::kCamera);
  };
  add("cameras/detect", &Detection::DetectCamera);
  add("cameras/test", &Detection::TestCamera);
  add("cameras/test-controls", &Detection::TestControls);
}

}  // namespace orvane::api
