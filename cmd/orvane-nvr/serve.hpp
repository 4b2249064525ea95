// `serve` as it runs on a host: in the foreground of a console, or under the
// host's service manager, where the program can replace its own file and
// restart itself, and puts the previous program file back when a freshly
// installed one fails to start.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "cmd/orvane-nvr/commands.hpp"
#include "cmd/orvane-nvr/program.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/update/self.hpp"

namespace orvane::cli {

// The self-updater of a service that runs under a service manager; none
// without a restart function (the foreground), or when the program file or
// the built-in release keys cannot be had.
[[nodiscard]] std::unique_ptr<update::Self> NewSelfUpdate(const config::Config& cfg, std::string_view version,
                                                          std::function<void()> restart, const Host& host);

// The registration `service` installs: "serve", then "-config" and the
// configuration file's absolute path when `config_path` is not empty.
[[nodiscard]] Result<ServiceConfig> NewServiceConfig(const std::string& config_path);

// `serve` and `service` on the given host.
[[nodiscard]] Status ServeOn(const Host& host, const Args& args, std::ostream& err);
[[nodiscard]] Status ServiceOn(const Host& host, const Args& args, std::ostream& out, std::ostream& err);

}  // namespace orvane::cli
