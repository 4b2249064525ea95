// Program updates: the status, a check of the feed, installing the feed's
// update or an uploaded file, and going back to the previous program. The
// update manager does the work; these handlers map its answers.
#include "internal/api/server_internal.hpp"
#include "internal/base/bufio.hpp"
#include "internal/base/log.hpp"
#include "internal/update/manager.hpp"

namespace orvane::api {
namespace {

// Lets administrators see, check, install and roll back the program's version. The handlers
// translate between HTTP and the update manager: uploads are streamed to it through a size-limited
// source, and both ways of installing end in one shared answer that writes the audit entry and
// picks the status code. Without a manager the status still shows the running version, while the
// other requests are refused with 501 once their input has been accepted.
constexpr std::uint64_t kMaxUpload = 268439552;  // 256 MiB and the header's 4096 bytes
constexpr auto kInstallReadDeadline = std::chrono::minutes(15);

// The request body as the manager reads an update file, cut at kMaxUpload.
class UploadSource final : public ByteSource {
 public:
  explicit UploadSource(BodySource* body) : body_(body) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // A request without a body reads as an empty file.
    if (body_ == nullptr) return 0;
    // At the limit, one more byte is asked for to tell a file of exactly kMaxUpload bytes, which
    // ends normally, from a longer one. The longer one must fail here, or its cut-off start would
    // look like a complete file.
    if (left_ == 0) {
      char probe;
      auto more = body_->Read(std::span(&probe, 1));
      if (!more) return std::unexpected(more.error());
      if (*more == 0) return 0;
      return Fail(ErrBodyTooLarge);
    }
    // Never asks for more than what is left, so the subtraction below can't wrap around.
    if (buf.size() > left_) buf = buf.first(static_cast<std::size_t>(left_));
    auto n = body_->Read(buf);
    // A failed read leaves the count alone and its error goes to the manager unchanged.
    if (n) left_ -= *n;
    return n;
  }

 private:
  BodySource* body_;
  std::uint64_t left_ = kMaxUpload;
};

class Updates {
 public:
  explicit Updates(Server& s) : s_(s) {}

  void Audit(Request& r, std::string_view action, std::string_view detail) {
    const auth::Identity* id = IdentityOf(r);
    if (auto st = s_.Store->Audit(r.ctx, id ? id->User.Username : "", RemoteIP(r), action, detail); !st)
      Log("audit: {}", st.error().what());
  }

  update::Status StatusNow() {
    if (s_.Updates != nullptr) return s_.Updates->Status();
    update::Status st;
    st.Current.Version = s_.Info.Version;
    return st;
  }

  void Get(ResponseWriter& w, Request&) { WriteJSON(w, 200, update::ToJSON(StatusNow())); }

  void Check(ResponseWriter& w, Request& r) {
    // A manager without a feed address counts as unable to check, although it can still install an
    // uploaded file.
    if (s_.Updates == nullptr || s_.Updates->URL.empty()) return WriteError(w, 501, update::ErrNoURL.what());
    (void)s_.Updates->Check(r.ctx);  // a failure shows as "check_error"
    WriteJSON(w, 200, update::ToJSON(StatusNow()));
  }

  void InstallLatest(ResponseWriter& w, Request& r) {
    bool allow_older = false;
    if (!Decode(w, r, [&](const json::Json& j) {
          json::ObjectDecoder d(j, true);
          d.Field("allow_older", allow_older);
          return d.Finish();
        }))
      return;
    if (s_.Updates == nullptr) return WriteError(w, 501, "updates can't be installed here");
    if (r.body) r.body->SetReadDeadline(std::chrono::steady_clock::now() + kInstallReadDeadline);
    // Filled in by the manager through the pointer. It can still be empty after an early failure,
    // which Answer allows for.
    update::Manifest header;
    const auto st = s_.Updates->InstallLatest(r.ctx, allow_older, &header);
    Answer(w, r, st, header);
  }

  void Upload(ResponseWriter& w, Request& r) {
    // Compared as a whole, before any of the body is read.
    if (r.headers.Get("Content-Type") != "application/octet-stream")
      return WriteError(w, 415, "send the update file as application/octet-stream");
    if (s_.Updates == nullptr) return WriteError(w, 501, "updates can't be installed here");
    // The body is read while InstallFrom runs, so the read deadline is moved to give a large file
    // on a slow link up to 15 minutes.
    if (r.body) r.body->SetReadDeadline(std::chrono::steady_clock::now() + kInstallReadDeadline);
    UploadSource file(r.body.get());
    update::Manifest header;
    // Just the value "1" allows an older version; anything else, "true" included, counts as no.
    const auto st = s_.Updates->InstallFrom(r.ctx, file, r.Query("allow_older") == "1", &header);
    Answer(w, r, st, header);
  }

  void Rollback(ResponseWriter& w, Request& r) {
    if (!Decode(w, r, [](const json::Json& j) { return json::ObjectDecoder(j, true).Finish(); })) return;
    if (s_.Updates == nullptr) return WriteError(w, 501, "updates can't be installed here");
    const std::string& running = s_.Info.Version;
    // On success this holds the version gone back to, which the audit entry and the answer both
    // use.
    auto back = s_.Updates->Rollback(r.ctx);
    if (!back) {
      Audit(r, "update.failed", "rollback from " + running + ": " + back.error().what());
      // Busy is a conflict that may pass, so it gets 409; other failures get 400.
      return WriteError(w, Is(back.error(), update::ErrBusy) ? 409 : 400, back.error().what());
    }
    Audit(r, "update.rollback", running + " → " + *back);
    json::OrderedJson out;
    out["version"] = *back;
    out["restarting"] = true;
    WriteJSON(w, 202, out);
  }

 private:
  // Shared end of InstallLatest and Upload. The status is the general one from orvane, not the
  // update::Status that describes the manager.
  void Answer(ResponseWriter& w, Request& r, const orvane::Status& st, const update::Manifest& header) {
    const std::string& running = s_.Info.Version;
    const std::string& v = header.Version;
    if (st) {
      Audit(r, "update.install", running + " → " + v);
      json::OrderedJson out;
      out["version"] = v;
      out["restarting"] = true;
      return WriteJSON(w, 202, out);
    }
    const std::string text = st.error().what();
    // The target version is named only when the header got as far as giving one: "2.1.0 → 2.0.3:
    // reason", otherwise "2.1.0: reason".
    Audit(r, "update.failed", (v.empty() ? running : running + " → " + v) + ": " + text);
    // This shares 409 with the busy case. The "older" field tells them apart, so a client can
    // offer to repeat the request with allow_older.
    if (Is(st.error(), update::ErrOlder)) {
      json::OrderedJson out;
      out["error"] = text;
      out["older"] = true;
      out["version"] = v;
      return WriteJSON(w, 409, out);
    }
    WriteError(w, Is(st.error(), update::ErrBusy) ? 409 : 400, text);
  }

  Server& s_;
};

}  // namespace

void RegisterUpdateRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  // Shared by all the handlers below, which keep it alive through their copies of the pointer.
  auto h = std::make_shared<Updates>(s);
  const auto add = [&](const char* method, const char* pattern, void (Updates::*fn)(ResponseWriter&, Request&)) {
    router.Handle(method, pattern, wrap(Access::kAdmin, [h, fn](ResponseWriter& w, Request& r) { ((*h).*fn)(w, r); }));
  };
  add("GET", "system/update", &Updates::Get);
  add("POST", "system/update/check", &Updates::Check);
  add("POST", "system/update", &Updates::InstallLatest);
  add("POST", "system/update/upload", &Updates::Upload);
  add("POST", "system/update/rollback", &Updates::Rollback);
}

}  // namespace orvane::api
