// The Linux installer: replaces the program file of the systemd service and
// goes back to the previous one on request or when the new one does not keep
// running. It runs inside the system helper, a process outside the service's
// unit, so it survives the restart it causes and can undo it. No lock of its
// own: the helper serialises operations.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/bufio.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/update/format.hpp"

namespace orvane::update {

// Runs a program with arguments within a context; its standard output (the
// bytes read so far beside a failure).
using OutputFunc =
    std::function<orvane::Result<std::string>(const Context&, const std::string&, const std::vector<std::string>&)>;

// The installer's preparation steps, which write the next program file
// beside the running one (`Binary` + ".new"): checked from an update file,
// or the kept previous file moved there. The self-updater activates what
// they prepared itself.
class Preparer {
 public:
  virtual ~Preparer() = default;
  // Fills `manifest` whenever the header could be read, also on failure.
  [[nodiscard]] virtual orvane::Status Prepare(const Context& ctx, BufferedReader& r, bool allow_older,
                                               Manifest* manifest) = 0;
  // A manifest with only the version of the previous program set.
  [[nodiscard]] virtual orvane::Result<Manifest> PrepareRollback(const Context& ctx) = 0;
  // Undoes either preparation; failures are ignored.
  virtual void Unprepare(bool rollback) = 0;
};

class Installer final : public Preparer {
 public:
  std::string Binary = "/usr/bin/orvane-nvr";
  std::string Unit = "orvane-nvr.service";
  Build Current;
  std::vector<PublicKey> Keys;
  OutputFunc Output;
  Duration Settle = std::chrono::seconds(30);
  std::string ResultFile = "/run/orvane-nvr-update.json";  // empty: no record
  // Waits during the settle time; false when the context ended first.
  std::function<bool(const Context&, Duration)> Wait = [](const Context& ctx, Duration d) { return ctx.Wait(d); };

  // Checks the update file read from `r` and writes it as the next program
  // (Binary + ".new"). `manifest` gets the header whenever it could be read.
  [[nodiscard]] orvane::Status Prepare(const Context& ctx, BufferedReader& r, bool allow_older,
                                       Manifest* manifest) override;
  // Makes the kept previous program the next one; a manifest with its version only.
  [[nodiscard]] orvane::Result<Manifest> PrepareRollback(const Context& ctx) override;
  // Undoes either preparation; failures are ignored.
  void Unprepare(bool rollback) override;
  // Puts the next program in place, restarts the unit and watches it; puts
  // the previous one back when the new one does not keep running. Each way
  // out is recorded in ResultFile.
  [[nodiscard]] orvane::Status Activate(const Context& ctx, const Manifest& m);

 private:
  orvane::Status Record(const std::string& state, const std::string& version, const orvane::Status& st) const;
  orvane::Status RestartAndWatch(const Context& ctx);
  orvane::Result<std::string> MainPID(const Context& ctx);
};

// The version `program` + ".previous" reports ("orvane-nvr VERSION").
[[nodiscard]] orvane::Result<std::string> PreviousVersion(const Context& ctx, const std::string& program,
                                                          const OutputFunc& output);

}  // namespace orvane::update
