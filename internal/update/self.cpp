/*
 * Swaps a program file for a prepared one and settles the outcome after the restart. Update and
 * Rollback have a Preparer put the candidate at Binary + ".new", then share Activate, which
 * records the attempt, renames the files and schedules the restart. The restarted process
 * remembers nothing of this, so Started and FailedStart work from the pending record in Dir and
 * compare its version with Current.Version. Once they settle an attempt they delete that record,
 * so a later call finds nothing to do.
 */
#include "internal/update/self.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"

namespace orvane::update {
namespace {

struct Pending {
  std::string version;  // being activated
  std::string from;     // ran before
  bool rollback = false;
};

// A record that is missing, malformed or without a version reads as nullopt, so callers treat each
// of these as no attempt at all.
std::optional<Pending> ReadPending(const std::string& file) {
  auto text = ReadFile(file);
  if (!text) return std::nullopt;
  auto doc = json::Parse(*text);
  if (!doc) return std::nullopt;
  Pending p;
  json::ObjectDecoder d(*doc);
  d.Field("version", p.version).Field("from", p.from).Field("rollback", p.rollback);
  if (!d.Finish() || p.version.empty()) return std::nullopt;
  return p;
}

std::unique_ptr<Preparer> PreparerFor(const Self& self) {
  if (self.NewPreparer) return self.NewPreparer(self);
  auto in = std::make_unique<Installer>();
  in->Binary = self.Binary;
  in->Current = self.Current;
  in->Keys = self.Keys;
  in->Output = self.Output;
  in->Unit.clear();
  in->ResultFile.clear();  // the self-updater keeps its own record
  return in;
}

orvane::Status Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError("rename", from, errno));
  return {};
}

}  // namespace

// Joining lets a scheduled restart run to its end first. Restart must therefore not destroy this
// object itself, as its thread would wait for itself.
Self::~Self() {
  std::lock_guard lock(mu_);
  if (restart_task_.joinable()) restart_task_.join();
}

std::string Self::ResultFile() const { return path::Join({Dir, std::string(kResultFile)}); }
std::string Self::PendingFile() const { return path::Join({Dir, std::string(kPendingFile)}); }

bool Self::Available() {
  if (!Restart || Binary.empty()) return false;
  // Creating a file tests the right thing: renaming needs write access to the folder, not to the
  // program file. The random name and O_EXCL keep the probe from touching an existing file.
  const std::string probe =
      path::Join({path::Dir(Binary), ".orvane-nvr-update-" + HexEncode(crypto::RandomBytes(8))});
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

orvane::Result<std::string> Self::Update(const Context& ctx, ByteSource& file, bool allow_older) {
  std::unique_ptr<Preparer> prep = PreparerFor(*this);
  // A buffered reader that already holds the first bytes is used as it is.
  auto* buffered = dynamic_cast<BufferedReader*>(&file);
  std::unique_ptr<BufferedReader> own;
  if (buffered == nullptr || buffered->Size() < kMaxHeaderBytes) {
    // own keeps the wrapper alive while Prepare reads through the plain pointer.
    own = std::make_unique<BufferedReader>(file, kMaxHeaderBytes);
    buffered = own.get();
  }
  Manifest m;
  ORVANE_TRY(prep->Prepare(ctx, *buffered, allow_older, &m));
  // Unprepare runs only after a preparation that succeeded; when Prepare itself fails, the return
  // above skips it.
  if (auto s = Activate(m.Version, false); !s) {
    prep->Unprepare(false);
    return Fail(s.error());
  }
  return m.Version;
}

orvane::Result<std::string> Self::Rollback(const Context& ctx) {
  std::unique_ptr<Preparer> prep = PreparerFor(*this);
  ORVANE_TRY_ASSIGN(const Manifest m, prep->PrepareRollback(ctx));
  if (auto s = Activate(m.Version, true); !s) {
    prep->Unprepare(true);
    return Fail(s.error());
  }
  return m.Version;
}

// The record comes before the renames, so a new program is not put in place without one, and a
// failed rename deletes it again. Installing 2026.12.900 over 2026.11.7 leaves 2026.12.900 at
// Binary and 2026.11.7 at ".previous", with ".new" gone.
orvane::Status Self::Activate(const std::string& version, bool rollback) {
  const std::string next = Binary + ".new", previous = Binary + ".previous", pending = PendingFile();
  // Written whole or not at all: a torn record would leave FailedStart
  // nothing to read, and a broken program would never be put back.
  json::OrderedJson record;
  record["version"] = version;
  record["from"] = Current.Version;
  if (rollback) record["rollback"] = true;
  ORVANE_TRY(WriteFileAtomic(pending, json::Dump(record), 0600));

  ::unlink(previous.c_str());
  if (auto s = Rename(Binary, previous); !s) {
    ::unlink(pending.c_str());
    return Fail(s.error(), "keeping the previous binary");
  }
  // Between the two renames no file bears the program's name, so a failure here first moves the
  // previous one back.
  if (auto s = Rename(next, Binary); !s) {
    (void)Rename(previous, Binary);
    ::unlink(pending.c_str());
    return s;
  }
  (void)SyncDir(path::Dir(Binary));
  Log("update: installed {} (was {}); restarting", version, Current.Version);
  // Written only after both renames, so a failed swap leaves an earlier result record as it was.
  WriteResult("starting", version, "");

  // The restart comes a moment later, so that the API can answer first.
  std::lock_guard lock(mu_);
  if (restart_task_.joinable()) restart_task_.join();
  // The task holds its own copies of Restart and RestartAfter; changing the fields later does not
  // affect a restart already scheduled.
  restart_task_ = std::jthread([restart = Restart, after = RestartAfter] {
    std::this_thread::sleep_for(after);
    restart();
  });
  return {};
}

void Self::WriteResult(const std::string& state, const std::string& version, const std::string& error) {
  const Result r{.State = state, .Version = version, .Error = error, .At = Now()};
  (void)WriteFileAtomic(ResultFile(), EncodeResult(r), 0644);  // a failure is not the caller's concern
}

void Self::Finish(const std::string& state, const std::string& version, const std::string& error) {
  WriteResult(state, version, error);
  ::unlink(PendingFile().c_str());
}

void Self::Started() {
  const auto p = ReadPending(PendingFile());
  if (!p) return;
  // Tested before the plain match below, which a rollback would also satisfy and then be recorded
  // as installed.
  if (p->version == Current.Version && p->rollback) {
    // A finished rollback leaves no result record.
    ::unlink(ResultFile().c_str());
    ::unlink(PendingFile().c_str());
    return;
  }
  if (p->version == Current.Version) {
    Finish("installed", p->version, "");
    return;
  }
  Finish("failed", p->version, fmt::format("version {} is running after the restart", Current.Version));
}

// Acts only when the program that failed is the pending one and came from an update. For a
// rollback it returns false and leaves the pending record in place.
bool Self::FailedStart(const Error& start_failure) {
  const auto p = ReadPending(PendingFile());
  if (!p || p->version != Current.Version || p->rollback) return false;
  const std::string next = Binary + ".new", previous = Binary + ".previous";
  const std::string e = start_failure.what();
  Log("update: {} did not start: {}; putting {} back", p->version, e, p->from);
  if (!Exists(previous)) {
    Finish("failed", p->version, fmt::format("{}, and there is no previous binary to put back", e));
    return false;
  }
  ::unlink(next.c_str());
  // The failed program is parked at ".new" and not deleted yet, so that it can return if the next
  // rename fails.
  if (auto s = Rename(Binary, next); !s) {
    Finish("failed", p->version, fmt::format("{}, and putting the previous binary back failed: {}", e, s.error().what()));
    return false;
  }
  if (auto s = Rename(previous, Binary); !s) {
    (void)Rename(next, Binary);
    Finish("failed", p->version, fmt::format("{}, and putting the previous binary back failed: {}", e, s.error().what()));
    return false;
  }
  ::unlink(next.c_str());  // the program that failed
  (void)SyncDir(path::Dir(Binary));
  Finish("rolled back", p->version, e);
  return true;
}

}  // namespace orvane::update
