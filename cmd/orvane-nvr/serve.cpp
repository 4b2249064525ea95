#include "cmd/orvane-nvr/serve.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cmd/orvane-nvr/commands.hpp"
#include "cmd/orvane-nvr/signals.hpp"
#include "internal/base/version.hpp"
#include "internal/nvr/nvr.hpp"
#include "internal/update/format.hpp"

namespace orvane::cli {

std::unique_ptr<update::Self> NewSelfUpdate(const config::Config& cfg, std::string_view version,
                                            std::function<void()> restart, const Host& host) {
  if (!restart || !host.program_file) return nullptr;
  auto binary = host.program_file();
  if (!binary) return nullptr;
  auto keys = update::ParseKeys(update::ReleaseKeys());
  if (!keys) return nullptr;
  auto self = std::make_unique<update::Self>();
  self->Binary = std::move(*binary);
  self->Current = update::Current(version);
  self->Keys = std::move(*keys);
  self->Restart = std::move(restart);
  self->Dir = cfg.DataDir;
  self->Output = host.output;
  return self;
}

namespace {

// Under the service manager: Open and Run as in the foreground, but started
// and stopped by the manager; a failed start right after a self-update puts
// the previous program back and asks for a restart on it.
Status ServeAsService(const Host& host, const config::Config& cfg) {
  Restarter restarter(*host.services);  // outlives the self-updater, whose restart task calls it
  auto self = NewSelfUpdate(cfg, orvane::Version(), [&restarter] { restarter.Restart(); }, host);
  nvr::NVR::Options options;
  if (self) {
    options.self_update = nvr::NVR::Options::SelfUpdate{
        .backend = self.get(),
        .result_file = self->ResultFile(),
        .binary = self->Binary,
        .started = [s = self.get()] { s->Started(); },
    };
  }
  Program program({.open = [&]() -> Result<std::function<Status(const Context&)>> {
                     ORVANE_TRY_ASSIGN(std::unique_ptr<nvr::NVR> opened,
                                       nvr::NVR::Open(cfg, std::string(orvane::Version()), options));
                     std::shared_ptr<nvr::NVR> n = std::move(opened);
                     return [n](const Context& ctx) {
                       Status result = n->Run(ctx);
                       (void)n->Close();
                       return result;
                     };
                   },
                   .failed_start = [&](const Error& e) { return self != nullptr && self->FailedStart(e); }},
                  &restarter);
  ORVANE_TRY_ASSIGN(const ServiceConfig service, NewServiceConfig(""));
  Status result = host.services->Run(service, program);
  // Once a restart is under way, how the manager saw this run ending no
  // longer matters.
  if (restarter.Requested()) return {};
  return result;
}

}  // namespace

Result<ServiceConfig> NewServiceConfig(const std::string& config_path) {
  ServiceConfig service;
  service.arguments = {"serve"};
  if (!config_path.empty()) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(config_path, ec);
    if (ec) return Fail(fmt::format("{}: {}", config_path, ec.message()));
    service.arguments.push_back("-config");
    service.arguments.push_back(absolute.lexically_normal().string());
  }
  return service;
}

Status ServeOn(const Host& host, const Args& args, std::ostream& err) {
  FlagSet fs("serve", err);
  std::string config_path;
  ConfigFlag(fs, &config_path);
  ORVANE_TRY(fs.Parse(args));
  ORVANE_TRY_ASSIGN(const config::Config cfg, config::Load(config_path));
  if (host.services && !host.services->Interactive()) return ServeAsService(host, cfg);
  // In the foreground: nothing is put back or restarted on a failure.
  SignalScope signals;
  ORVANE_TRY_ASSIGN(auto n, nvr::NVR::Open(cfg, std::string(orvane::Version()), {.scope = signals.ctx()}));
  Status result = n->Run(signals.ctx());
  signals.Stop();
  (void)n->Close();
  return result;
}

Status Serve(const Args& args, std::ostream& err) { return ServeOn(SystemHost(), args, err); }

}  // namespace orvane::cli
