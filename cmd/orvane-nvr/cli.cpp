/*
 * Picks the function for a command line and passes it the remaining arguments and the streams it
 * may write to. Arguments without a command word belong to serve, so flags alone start the
 * recorder. The chosen function's Status goes back unchanged, which leaves reporting a failure to
 * the caller.
 */
#include "cmd/orvane-nvr/cli.hpp"

#include "cmd/orvane-nvr/commands.hpp"
#include "internal/base/text.hpp"
#include "internal/base/version.hpp"
#include "internal/helper/server.hpp"

namespace orvane::cli {

const char* const kUsage =
    "usage:\n"
    "  orvane-nvr [serve] [-config FILE]\n"
    "  orvane-nvr user list [-config FILE]\n"
    "  orvane-nvr user add -name NAME [-role admin|viewer] [-config FILE]\n"
    "  orvane-nvr user reset-password -name NAME [-config FILE]\n"
    "  orvane-nvr reindex [-dir FOLDER] [-config FILE]\n"
    "  orvane-nvr network reset [-config FILE]\n"
    "  orvane-nvr database where [-config FILE]\n"
    "  orvane-nvr database move [-dir FOLDER] [-config FILE]\n"
    "  orvane-nvr service install|uninstall|start|stop|status [-config FILE]\n"
    "  orvane-nvr camera-probe -camera ID [-config FILE] [-out FILE]\n"
    "  orvane-nvr camera-probe -url rtsp://HOST[:PORT]/PATH [-sub-url URL] -user NAME [-out FILE]\n"
    "  orvane-nvr version\n";

Status Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "help" || args[0] == "--help")) {
    out << kUsage;
    return {};
  }
  std::string command = "serve";
  std::vector<std::string> rest = args;
  // A leading '-' marks a flag of serve, not a command: {"-config", "a.json"} stays whole in rest,
  // while {"user", "list"} gives command "user" and rest {"list"}. An empty first argument is left
  // to serve as well.
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    command = args[0];
    rest.erase(rest.begin());
  }
  if (command == "serve") return Serve(rest, err);
  if (command == "user") return User(rest, out, err);
  if (command == "reindex") return Reindex(rest, out, err);
  if (command == "network") return Network(rest, out, err);
  if (command == "database") return Database(rest, out, err);
  if (command == "service") return Service(rest, out, err);
  if (command == "version") return Version(rest, out);
  if (command == "disk-helper") return helper::ServeStdio(std::string(orvane::Version()));
  if (command == "camera-probe") return CameraProbe(rest, out, err);
  // The usage goes to err here, but the message travels in the Status, so that the caller prints
  // it once.
  err << kUsage;
  return Fail("unknown command " + Quote(command));
}

}  // namespace orvane::cli
