// What the endpoint files of the API server share: the access levels, the
// replies, request decoding, the caller's identity and the audit record.
// Not for other components.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "internal/api/http.hpp"
#include "internal/api/router.hpp"
#include "internal/api/server.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"

namespace orvane::api {

enum class Access { kOpen, kSignedIn, kAdmin };

// A refusal of a validation step: its text is shown to the caller with 400.
inline const Error ErrValidation = NewError("validation");
template <class... Args>
Error Invalid(fmt::format_string<Args...> format, Args&&... args) {
  return WrapAs(ErrValidation, fmt::format(format, std::forward<Args>(args)...));
}

// "login.locked" at most once a minute per client address.
class LockoutLog {
 public:
  bool First(const std::string& address, Time now);

 private:
  std::mutex mu_;
  std::map<std::string, Time> last_;
};

// The one re-indexing of recording files the API may run, owned by the
// server: Stop cancels the task and joins it, so it never outlives the store.
class ReindexJob {
 public:
  struct Status {
    std::string State;  // "" before the first run (served as "idle"), "running", "done", "failed"
    std::string Folder;
    std::int64_t Added = 0;
    std::string Error;
    Time StartedAt{};
    Time FinishedAt{};
  };
  ~ReindexJob() { Stop(); }
  Status Get() const;
  // Switches to "running" and starts `task` on a thread of the job's own,
  // unless one is running (false). `task` gets a context that Stop cancels.
  bool Start(Time now, std::function<void(const Context&)> task);
  void Update(const std::function<void(Status&)>& change);
  void Stop();

 private:
  mutable std::mutex mu_;  // guards status_
  Status status_;
  std::mutex task_mu_;  // guards the fields below
  CancelFunc cancel_;
  std::jthread thread_;
};

// The status answer's retention figures. The estimate reads a day of
// segment rows and the bytes of every root, too much for every poll of
// every administrator, and it moves slowly: figures younger than kFresh are
// served as they are; one request at a time computes new ones while the
// others answer with the last. A computed estimate (also the storage page's)
// refreshes them; a change of settings, cameras or locations drops them.
class EstimateCache {
 public:
  static constexpr Duration kFresh = std::chrono::seconds(60);
  struct Figures {
    double BytesPerDay = 0;
    double KeptDays = 0;
  };
  struct Entry {
    std::optional<Figures> figures;  // none: no estimate yet (less than an hour recorded)
    Time at{};
  };
  std::optional<Entry> Get() const {
    std::lock_guard lock(mu_);
    return entry_;
  }
  std::uint64_t Generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }
  // Kept unless a Drop came after `generation` was read: figures computed
  // from the state before a change must not outlive it.
  void Put(std::uint64_t generation, Entry e) {
    std::lock_guard lock(mu_);
    if (generation == generation_) entry_ = e;
  }
  void Drop() {
    std::lock_guard lock(mu_);
    ++generation_;
    entry_.reset();
  }
  std::mutex refresh;  // held by the request that computes new figures

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::optional<Entry> entry_;
  std::uint64_t generation_ = 0;
};

struct Server::Impl {
  Router router{"/api/v1/"};
  LockoutLog lockouts;
  std::mutex setup_mu;  // serialises the check and the change of first-start setup
  std::mutex admin_mu;  // serialises the last-administrator check with the change it allows
  // Serialises what takes a folder from recording with the guard that allows
  // it: location changes, removing the primary folder, the settings' folder change.
  std::mutex folders_mu;
  ReindexJob reindex;
  EstimateCache estimates;
};

// The quick form of a route for Router::Handle: its access checks with the
// token taken from memory (auth's VerifyTokenCached), then `h`, on the I/O
// thread. `h` must never block: it may read the request and the identity
// only. When memory cannot tell who calls, the route's worker form answers.
QuickHandler QuickRoute(Server& s, Access access, HttpHandler h);

// ---- replies
void WriteJSON(ResponseWriter& w, int status, const json::OrderedJson& value);
void WriteError(ResponseWriter& w, int status, std::string_view message);
void InternalError(ResponseWriter& w, const Error& err);
// ErrNotFound: 404 "<what> not found"; ErrAlreadyExists: 409 "<what> already exists"; else 500.
void StoreError(ResponseWriter& w, const Error& err, std::string_view what);
// 400 with the text of an Invalid error; false (nothing answered) for any other.
bool BadRequest(ResponseWriter& w, const Error& err);
void InternalLog(std::string_view message);
// A camera control failure as the control and talk endpoints answer it.
void ControlError(ResponseWriter& w, const Error& err);

// ---- requests
// Reads the body as one JSON value and hands it to `into`, which decodes its
// fields (an ObjectDecoder refusing unknown keys); false when it answered a
// refusal already.
bool Decode(ResponseWriter& w, Request& r, const std::function<Status(const json::Json&)>& into);
// The host part of the peer address.
std::string RemoteIP(const Request& r);
const auth::Identity* IdentityOf(const Request& r);
// Signs the caller in again before a change to the host: a wrong password
// counts as a failed sign-in (403, or 429 once too many); false when refused.
bool PasswordAgain(Server& s, ResponseWriter& w, Request& r, const std::string& password);
bool SafeMethod(std::string_view method);
bool PasswordChangeAllowed(const Request& r);
// A decimal 64-bit integer, nothing else.
std::optional<std::int64_t> ParseID(std::string_view s);
// A camera id: "^[a-z0-9][a-z0-9_-]{0,63}$".
bool ValidCameraID(std::string_view id);

// ---- shared JSON forms
json::OrderedJson UserJSON(const store::User& u);
// json::Dump(UserJSON(u)) appended to `out`, without building the tree.
void AppendUserJSON(std::string& out, const store::User& u);
std::string TimeJSON(Time t);

}  // namespace orvane::api
