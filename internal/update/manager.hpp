// The service's side of program updates: a daily look at the update feed, a
// status for the API, and installs and rollbacks handed to a backend (the
// system helper on Linux, the self-updater on Windows). The manager never
// installs on its own: an administrator asks through the API. An update file
// is stored whole and checked whole (signature, platform, version, size,
// digest) before the backend sees its first byte.
//
// The NVR core fills the public fields and keeps the manager for the life of
// the service. Every method may be called from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bufio.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"
#include "internal/update/format.hpp"

namespace orvane::update {

inline const Error ErrNoURL = NewError("no update URL is configured");
inline const Error ErrCannotInstall =
    NewError("updates can't be installed here: the service can't replace its own binary");
inline const Error ErrBusy = NewError("an update is already being installed");

// An installation backend.
class Helper {
 public:
  virtual ~Helper() = default;
  // Whether this backend can install here and now.
  virtual bool Available() = 0;
  // Makes the previous program the running one and restarts; the version gone back to.
  [[nodiscard]] virtual orvane::Result<std::string> Rollback(const Context& ctx) = 0;
  // Reads a whole update file from its first byte, checks it again, installs
  // it and arranges the restart; success means the restart is under way.
  [[nodiscard]] virtual orvane::Result<std::string> Update(const Context& ctx, ByteSource& file,
                                                           bool allow_older) = 0;
};

// The feed's HTTP client settings.
struct Client {
  Duration timeout = std::chrono::minutes(10);  // per request, the body included; zero: none
  int max_redirects = 10;
};

// What the API shows (GET of the update status).
struct Status {
  bool Enabled = false;              // "enabled": a backend that reports itself available
  Build Current;                     // "current"
  std::string Platform;              // "platform": "linux-amd64"
  std::string URL;                   // "url", left out when empty
  std::optional<Manifest> Latest;    // "latest", left out when none
  bool Available = false;            // "available": latest is newer than the running build
  bool Older = false;                // "older": latest is older
  std::string Previous;              // "previous", left out when empty
  orvane::Time CheckedAt{};          // "checked_at"; 0001-01-01T00:00:00Z before the first check
  std::string CheckError;            // "check_error", left out when empty
  bool Installing = false;           // "installing"
  std::optional<update::Result> Last;  // "last", left out when none
};
json::OrderedJson ToJSON(const Status& s);

class Manager {
 public:
  std::string URL;         // the feed; empty: checks are off
  Build Current;           // the running build
  std::vector<PublicKey> Keys;
  update::Helper* Helper = nullptr;  // borrowed; null: nothing can be installed
  std::string ResultFile;  // where the backend writes its Result
  update::Client Client;
  std::string Binary;      // the program file; its ".previous" sibling is the previous version
  // The daily loop's first wait and its period.
  Duration FirstCheckAfter = std::chrono::seconds(60);
  Duration CheckEvery = std::chrono::hours(24);

  // The daily check loop; returns when `ctx` ends, or at once without a feed.
  void Run(const Context& ctx);
  // One check of the feed: its header only, within 30 s.
  [[nodiscard]] orvane::Status Check(const Context& ctx);
  update::Status Status();
  // Downloads the feed's file and installs it. `header` gets the manifest
  // whenever the file's header could be read, also when a later step failed.
  [[nodiscard]] orvane::Status InstallLatest(const Context& ctx, bool allow_older, Manifest* header = nullptr);
  // Installs the update file read from `file` (an upload).
  [[nodiscard]] orvane::Status InstallFrom(const Context& ctx, ByteSource& file, bool allow_older,
                                           Manifest* header = nullptr);
  [[nodiscard]] orvane::Result<std::string> Rollback(const Context& ctx);

 private:
  orvane::Status Begin();
  void End();
  orvane::Status Install(const Context& ctx, ByteSource& file, bool allow_older, Manifest* header);
  std::string PreviousLocked();

  std::mutex mu_;  // guards the fields below
  std::optional<Manifest> latest_;
  orvane::Time checked_at_{};
  std::string check_err_;
  bool busy_ = false;
  std::string previous_;
  std::optional<std::chrono::file_clock::time_point> previous_time_;
};

}  // namespace orvane::update
