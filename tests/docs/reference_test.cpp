// The manual's three reference pages hold exactly what the program has: the
// keys the configuration file is read with, the commands and flags that
// `orvane-nvr help` lists, and the routes the API registers with the role
// each needs. Each side is read from its source (the program's own tables,
// the page's tables), and a difference either way fails with its name.
// Beyond those pages, every page of the manual runs only commands the
// program has and names only routes the API serves, and the API page gives
// the time ranges the routes read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/orvane-nvr/cli.hpp"
#include "internal/api/api_testing.hpp"
#include "internal/api/router.hpp"
#include "internal/api/server_internal.hpp"
#include "internal/base/file.hpp"
#include "internal/config/config.hpp"

namespace orvane::api {
// Defined beside their handlers; the server calls each once in Handler.
using Wrap = std::function<HttpHandler(Access, HttpHandler)>;
void RegisterSessionRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterUserRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterStatsRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterUpdateRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterCameraRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterLocationRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterStorageRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterStatusRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterRecordingRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterHlsRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterControlRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterSecurityRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterEventRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterTalkRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterSystemRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterDiskRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterDatabaseRoutes(Server& s, Router& router, const Wrap& wrap);
void RegisterDetectRoutes(Server& s, Router& router, const Wrap& wrap);
}  // namespace orvane::api

namespace orvane {
namespace {

std::string Page(const std::string& name) {
  auto text = ReadFile(std::string(ORVANE_DOCS_DIR) + "/" + name);
  EXPECT_TRUE(text) << name << ": " << text.error().what();
  return text ? *text : std::string();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "cameras/{id}/recording" as its parts.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(path);
  for (std::string part; std::getline(in, part, '/');) out.push_back(part);
  return out;
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// The cells of a Markdown table row, trimmed, "\|" read as "|"; none for
// any other line.
std::vector<std::string> Cells(const std::string& line) {
  if (!line.starts_with("|")) return {};
  std::vector<std::string> out;
  std::string cell;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cell += line[++i];
    } else if (line[i] == '|') {
      out.push_back(Trim(cell));
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  return out;
}

// The text of a cell that is all one code span: "`data_dir`" gives "data_dir".
std::string Code(const std::string& cell) {
  if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`') return {};
  return cell.substr(1, cell.size() - 2);
}

// The rows of the table whose header row starts with `header`.
std::vector<std::vector<std::string>> Table(const std::string& page, std::string_view header) {
  std::vector<std::vector<std::string>> rows;
  bool in = false;
  for (const auto& line : Lines(page)) {
    if (line.starts_with(header)) {
      in = true;
      continue;
    }
    if (!in) continue;
    auto cells = Cells(line);
    if (cells.empty()) {
      in = false;
      continue;
    }
    if (!cells[0].starts_with("---")) rows.push_back(std::move(cells));
  }
  return rows;
}

// Every page of the manual, and the README that leads to it.
std::vector<std::pair<std::string, std::string>> Manual() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator(ORVANE_DOCS_DIR))
    if (entry.path().extension() == ".md") out.emplace_back(entry.path().filename().string(), Page(entry.path().filename().string()));
  out.emplace_back("../README.md", Page("../README.md"));
  std::ranges::sort(out);
  return out;
}

// The code of a page, one piece a line: every code span, and every line of
// an indented code block (four spaces or more, also inside a list).
std::vector<std::string> CodeOf(const std::string& page) {
  std::vector<std::string> out;
  for (const auto& line : Lines(page)) {
    if (line.starts_with("    ")) {
      out.push_back(line);
      continue;
    }
    for (std::size_t open = line.find('`'); open != std::string::npos;) {
      const auto close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      out.push_back(line.substr(open + 1, close - open - 1));
      open = line.find('`', close + 1);
    }
  }
  return out;
}

template <class Set>
void ExpectSame(const Set& program, const Set& page, std::string_view what, std::string_view page_name) {
  for (const auto& x : program)
    if (!page.contains(x)) ADD_FAILURE() << what << " " << x << " is missing from docs/" << page_name;
  for (const auto& x : page)
    if (!program.contains(x)) ADD_FAILURE() << "docs/" << page_name << " names " << what << " " << x
                                            << ", which the program does not have";
}

TEST(Reference, ConfigurationKeys) {
  const std::vector<std::string> keys = config::Keys();
  const std::set<std::string> program(keys.begin(), keys.end());
  ASSERT_FALSE(program.empty());
  std::set<std::string> page;
  for (const auto& row : Table(Page("configuration.md"), "| Key |")) {
    ASSERT_GE(row.size(), 3u) << "a key's row needs its default and meaning";
    const std::string key = Code(row[0]);
    EXPECT_FALSE(key.empty()) << "a key in the key table is not written as code: " << row[0];
    EXPECT_FALSE(row[1].empty()) << key << " has no default";
    EXPECT_TRUE(page.insert(key).second) << key << " is listed twice";
  }
  ExpectSame(program, page, "key", "configuration.md");
}

// "orvane-nvr user add -name NAME [-role admin|viewer]" as its commands
// ("user add"; "a|b" gives one command each) and its flags ("-name", "-role").
void ReadCommandLine(std::string_view line, std::map<std::string, std::set<std::string>>& out) {
  auto words = Words(line);
  if (words.empty() || words[0] != "orvane-nvr") return;
  std::vector<std::string> commands{""};
  std::set<std::string> flags;
  bool in_flags = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string w = words[i];
    if (w == "[serve]") w = "serve";
    if (w.starts_with("-") || w.starts_with("[-")) {
      in_flags = true;
      w.erase(0, w.find('-'));
      if (auto end = w.find(']'); end != std::string::npos) w.erase(end);
      flags.insert(w);
      continue;
    }
    if (in_flags || w.starts_with("[")) continue;  // a flag's value
    std::vector<std::string> longer;
    for (const auto& c : commands) {
      for (std::size_t p = 0;;) {
        const auto bar = w.find('|', p);
        longer.push_back((c.empty() ? "" : c + " ") + w.substr(p, bar == std::string::npos ? bar : bar - p));
        if (bar == std::string::npos) break;
        p = bar + 1;
      }
    }
    commands = std::move(longer);
  }
  for (const auto& c : commands) out[c].insert(flags.begin(), flags.end());
}

TEST(Reference, Commands) {
  std::ostringstream help, err;
  ASSERT_TRUE(cli::Run({"help"}, help, err));
  std::map<std::string, std::set<std::string>> program;
  for (const auto& line : Lines(help.str())) ReadCommandLine(Trim(line), program);
  ASSERT_TRUE(program.contains("serve") && program.contains("version")) << help.str();

  // A command is a heading "## `orvane-nvr user add`"; its flags are the
  // first cells of the flag table below it ("`-name NAME`").
  std::map<std::string, std::set<std::string>> page;
  std::vector<std::string> current;
  for (const auto& line : Lines(Page("command-line.md"))) {
    if (line.starts_with("## ")) {
      current.clear();
      const std::string code = Code(Trim(std::string_view(line).substr(3)));
      if (!code.starts_with("orvane-nvr")) continue;
      std::map<std::string, std::set<std::string>> named;
      ReadCommandLine(code, named);
      for (const auto& [c, flags] : named) {
        EXPECT_TRUE(flags.empty()) << "the heading of " << c << " names flags: put them in its table";
        EXPECT_FALSE(page.contains(c)) << c << " has two headings";
        page[c];
        current.push_back(c);
      }
      continue;
    }
    const auto cells = Cells(line);
    if (cells.empty() || current.empty()) continue;
    const std::string flag = Code(cells[0]);
    if (!flag.starts_with("-")) continue;
    for (const auto& c : current) page[c].insert(flag.substr(0, flag.find(' ')));
  }

  std::set<std::string> program_names, page_names;
  for (const auto& [c, flags] : program) {
    program_names.insert(c);
    for (const auto& f : flags) program_names.insert(c + " " + f);
  }
  for (const auto& [c, flags] : page) {
    page_names.insert(c);
    for (const auto& f : flags) page_names.insert(c + " " + f);
  }
  ExpectSame(program_names, page_names, "command", "command-line.md");
}

// Every command the manual runs anywhere ("sudo -u orvane-nvr orvane-nvr user
// list", "$(orvane-nvr database where)") is one the program has, with flags
// that command takes: a page that teaches a command teaches one that works.
TEST(Reference, CommandsNamedAnywhere) {
  std::ostringstream help, err;
  ASSERT_TRUE(cli::Run({"help"}, help, err));
  std::map<std::string, std::set<std::string>> program;
  for (const auto& line : Lines(help.str())) ReadCommandLine(Trim(line), program);
  program["help"];
  program["disk-helper"];  // what the helper's unit runs; not for people, so not in the list
  std::size_t seen = 0;
  for (const auto& [name, text] : Manual()) {
    for (const auto& code : CodeOf(text)) {
      auto words = Words(code);
      for (std::size_t i = 0; i < words.size(); ++i) {
        // "/usr/bin/orvane-nvr", "$(orvane-nvr": the program, however it is reached.
        std::string w = words[i];
        w.erase(0, std::min(w.find_first_not_of("\"$("), w.size()));
        if (w != "orvane-nvr" && !w.ends_with("/orvane-nvr")) continue;
        if (i + 1 == words.size() || words[i + 1].empty() || words[i + 1][0] < 'a' || words[i + 1][0] > 'z' ||
            words[i + 1] == "orvane-nvr")
          continue;  // the user or the service of that name, not a command
        std::string line = "orvane-nvr";
        for (std::size_t j = i + 1; j < words.size() && words[j] != "#" && words[j] != "|" && words[j] != "&&"; ++j) {
          std::string v = words[j];
          const bool closes = v.find(')') != std::string::npos;  // "$(... where)" ends here
          while (!v.empty() && (v.back() == ')' || v.back() == '"' || v.back() == ';')) v.pop_back();
          line += " " + v;
          if (closes) break;
        }
        std::map<std::string, std::set<std::string>> named;
        ReadCommandLine(line, named);
        for (const auto& [command, flags] : named) {
          ++seen;
          const auto it = program.find(command);
          if (it == program.end()) {
            ADD_FAILURE() << "docs/" << name << " runs \"" << line << "\": the program has no command " << command;
            continue;
          }
          for (const auto& f : flags)
            EXPECT_TRUE(it->second.contains(f)) << "docs/" << name << " runs \"" << line << "\": " << command
                                                << " has no flag " << f;
        }
      }
    }
  }
  EXPECT_GT(seen, 10u) << "the pages name commands; none was read";
}

std::string RoleName(api::Access a) {
  switch (a) {
    case api::Access::kOpen: return "none";
    case api::Access::kSignedIn: return "viewer";
    case api::Access::kAdmin: return "admin";
  }
  return "?";
}

class RoutesReference : public api::testing::ApiFixture {};

TEST_F(RoutesReference, EveryRouteWithItsRole) {
  // The routes with their roles: registered into a router of our own, each
  // role taken when its route's handler is wrapped, just before the route
  // is added (so the router's size then is the route's index).
  api::Router mine("/api/v1/");
  std::map<std::size_t, api::Access> access;
  std::size_t wraps = 0;
  const api::Wrap wrap = [&](api::Access a, api::HttpHandler h) {
    ++wraps;
    access[mine.Routes().size()] = a;
    return h;
  };
  for (auto* reg : {&api::RegisterSessionRoutes, &api::RegisterUserRoutes, &api::RegisterStatsRoutes,
                    &api::RegisterUpdateRoutes, &api::RegisterCameraRoutes, &api::RegisterLocationRoutes,
                    &api::RegisterStorageRoutes, &api::RegisterStatusRoutes, &api::RegisterRecordingRoutes,
                    &api::RegisterHlsRoutes, &api::RegisterControlRoutes, &api::RegisterSecurityRoutes,
                    &api::RegisterSystemRoutes, &api::RegisterDiskRoutes, &api::RegisterEventRoutes,
                    &api::RegisterTalkRoutes, &api::RegisterDatabaseRoutes, &api::RegisterDetectRoutes})
    reg(srv_, mine, wrap);
  const auto routes = mine.Routes();
  ASSERT_EQ(wraps, routes.size()) << "a route was added without its access wrapper, or with two";
  ASSERT_EQ(access.size(), routes.size());

  // The server's own table must hold no route the list above left out.
  Serve();
  std::set<std::string> served, listed;
  for (const auto& r : srv_.Internals().router.Routes()) served.insert(r.method + " " + r.pattern);
  for (const auto& r : routes) listed.insert(r.method + " " + r.pattern);
  for (const auto& r : served)
    EXPECT_TRUE(listed.contains(r)) << r << " is served but its registration is not in this test's list";

  std::set<std::string> program;
  for (std::size_t i = 0; i < routes.size(); ++i)
    program.insert(routes[i].method + " /api/v1/" + routes[i].pattern + " " + RoleName(access[i]));
  std::set<std::string> page;
  for (const auto& row : Table(Page("api.md"), "| Method |")) {
    ASSERT_GE(row.size(), 4u) << "a route's row needs its role and what it does";
    const std::string method = Code(row[0]), path = Code(row[1]);
    EXPECT_FALSE(method.empty() || path.empty()) << "method and path are written as code: " << row[0] << " " << row[1];
    EXPECT_TRUE(page.insert(method + " " + path + " " + row[2]).second) << method << " " << path << " is listed twice";
  }
  ExpectSame(program, page, "route", "api.md");
}

// Every API address the manual names anywhere ("`POST /api/v1/cameras/ID/recording`",
// a curl line's "https://localhost:8443/api/v1/status") is one the API
// serves, with that method when one is named; "ID" and the like stand for
// the route's "{id}".
TEST_F(RoutesReference, RoutesNamedAnywhere) {
  Serve();
  const auto routes = srv_.Internals().router.Routes();
  auto served = [&](const std::string& method, const std::string& path) {
    const auto want = Split(path.substr(std::string("/api/v1/").size()));
    for (const auto& r : routes) {
      if (!method.empty() && r.method != method) continue;
      const auto have = Split(r.pattern);
      if (have.size() != want.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < have.size() && same; ++i) same = have[i] == want[i] || have[i].starts_with("{");
      if (same) return true;
    }
    return false;
  };
  static const std::set<std::string> kMethods = {"GET", "POST", "PUT", "DELETE"};
  std::size_t seen = 0;
  for (const auto& [name, text] : Manual()) {
    for (const auto& code : CodeOf(text)) {
      const auto words = Words(code);
      for (std::size_t i = 0; i < words.size(); ++i) {
        const auto at = words[i].find("/api/v1/");
        if (at == std::string::npos) continue;
        std::string path = words[i].substr(at);
        path.erase(std::min(path.find_first_of("?'\"`),;"), path.size()));
        while (path.ends_with("/") || path.ends_with(".")) path.pop_back();
        if (path.size() <= std::string("/api/v1/").size()) continue;  // the prefix itself
        std::string method = i > 0 && kMethods.contains(words[i - 1]) ? words[i - 1] : "";
        for (std::size_t j = 0; j + 1 < i; ++j)
          if (words[j] == "-X" && kMethods.contains(words[j + 1])) method = words[j + 1];
        ++seen;
        EXPECT_TRUE(served(method, path)) << "docs/" << name << " names " << (method.empty() ? "" : method + " ") << path
                                          << ", which the API does not serve";
      }
    }
  }
  EXPECT_GT(seen, 20u) << "the pages name routes; none was read";
}

// The time-range routes: every GET route that reads a range of time (asked
// without one, it answers "from is required") says so in api.md by naming
// `from` and `to`, and the longest range it takes is the one its row gives
// ("(48 hours at most)"); no row names a range its route does not read.
TEST_F(RoutesReference, TimeRangesAsTheRoutesReadThem) {
  Serve();
  const store::User admin = AddUser("admin", "admin");
  const auto bearer = Bearer(Token(admin, "session"));
  auto fill = [](std::string path) {
    for (const auto& [from, to] : {std::pair{"{id}", "door"}, {"{stream}", "main"}, {"{seg}", "1"}, {"{event}", "1"}})
      for (std::size_t at; (at = path.find(from)) != std::string::npos;) path.replace(at, std::string(from).size(), to);
    return path;
  };
  // The longest range a route takes, from its refusal of one far too long.
  auto longest = [&](const std::string& path) -> std::string {
    const auto reply = Do({.path = path + "?from=1000000000&to=1900000000", .headers = {bearer}});
    const std::string prefix = "the range may be at most ";
    return reply.error().starts_with(prefix) ? reply.error().substr(prefix.size()) : "(none: " + reply.error() + ")";
  };
  // "(48 hours at most)" or "(32 days at most; ...)" as the program writes a
  // duration: "48h0m0s".
  auto written = [](const std::string& cell) -> std::string {
    const auto at = cell.find(" at most");
    if (at == std::string::npos) return "(none)";
    const auto open = cell.rfind('(', at);
    const auto words = Words(std::string_view(cell).substr(open + 1, at - open - 1));
    if (words.size() != 2) return "(unreadable: " + cell.substr(open, at - open) + ")";
    const int n = std::stoi(words[0]);
    const int hours = words[1].starts_with("day") ? 24 * n : n;
    return std::to_string(hours) + "h0m0s";
  };
  std::map<std::string, std::string> program, page;
  for (const auto& r : srv_.Internals().router.Routes()) {
    // The event stream answers until its client leaves, and reads no range.
    if (r.method != "GET" || r.pattern == "events/stream") continue;
    const std::string path = "/api/v1/" + r.pattern;
    const auto reply = Do({.path = fill(path), .headers = {bearer}});
    if (reply.status == 400 && reply.error() == "from is required") program[path] = longest(fill(path));
  }
  ASSERT_FALSE(program.empty());
  for (const auto& row : Table(Page("api.md"), "| Method |")) {
    if (row.size() < 4 || Code(row[0]) != "GET") continue;
    if (row[3].find("`from`") != std::string::npos && row[3].find("`to`") != std::string::npos)
      page[Code(row[1])] = written(row[3]);
  }
  for (const auto& [path, most] : program) {
    if (!page.contains(path)) {
      ADD_FAILURE() << "docs/api.md: the row of " << path << " does not name `from` and `to`, which it reads";
    } else {
      EXPECT_EQ(page[path], most) << "docs/api.md: the longest range of " << path;
    }
  }
  for (const auto& [path, most] : page)
    EXPECT_TRUE(program.contains(path)) << "docs/api.md names `from` and `to` for " << path << ", which reads no range";
}

}  // namespace
}  // namespace orvane
