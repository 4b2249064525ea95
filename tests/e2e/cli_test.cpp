// The one-shot commands of the program, run as a user runs them, against
// their exact texts.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"

namespace orvane::e2e {
namespace {

// Each test runs the real program in a fresh folder and compares exit status, standard output and
// standard error with literal text. Run starts a command there, Check compares its result with a
// Golden, and Temporary takes apart the one output that holds a random password. State passes from
// one command to the next only through that folder, chiefly the configuration and the database, so
// the order of commands within a test matters. Where a test needs a state directly, it writes the
// database with sqlite3 or puts a file in place.
const std::string kUsage =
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

// Shared by the flag listings below, so a change to this text alters the expected output of
// several commands.
const std::string kConfigFlag =
    "  -config string\n"
    "    \tbootstrap configuration file (JSON) (default \"orvane-nvr.json\")\n";
// Built from kConfigFlag at start-up. Constants in one file are initialized in the order they are
// defined, so this one must stay below it.
const std::string kUserAddFlags = "Usage of user add:\n" + kConfigFlag +
                                  "  -name string\n"
                                  "    \tusername\n"
                                  "  -role string\n"
                                  "    \tadmin or viewer (add) (default \"viewer\")\n";

// A working folder with "orvane-nvr.json" naming "data" beside it: every
// command finds the configuration without "-config".
class Cli : public ::testing::Test {
 protected:
  // The paths are relative and Run starts the program in this folder, so "data" ends up inside it.
  // No recordings folder is named here.
  void SetUp() override {
    std::ofstream(dir_.File("orvane-nvr.json"))
        << R"({"data_dir": "data", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})";
  }
  // Takes its arguments by value, because the program's path is put in front and the caller's list
  // must stay as it was for Check's trace.
  Output Run(std::vector<std::string> args) {
    args.insert(args.begin(), ORVANE_BINARY);
    return RunProgram(args, dir_.path());
  }
  // Without a name this is the data folder itself; with "orvane-nvr.db" it is the database inside
  // it.
  std::string Data(const std::string& name = "") const {
    return dir_.path() + "/data" + (name.empty() ? "" : "/" + name);
  }
  TempDir dir_;
};

// The name and password of "temporary password for NAME: PASSWORD" and the
// line after it; none when the text differs in any way.
std::optional<std::pair<std::string, std::string>> Temporary(const std::string& out) {
  const std::string head = "temporary password for ";
  const std::string tail = "\n(it must be changed at first sign-in)\n";
  // The 22 are ": " and a password of 20 characters. With this minimum met, the subtraction for
  // `middle` cannot wrap below zero. An empty name would still pass here.
  if (out.rfind(head, 0) != 0 || out.size() < head.size() + tail.size() + 22) return std::nullopt;
  if (out.compare(out.size() - tail.size(), tail.size(), tail) != 0) return std::nullopt;
  const std::string middle = out.substr(head.size(), out.size() - head.size() - tail.size());
  // Searched from the end, so a name that itself contains ": " stays whole; the password can't
  // contain one, as the loop below allows no colon or space. "Bob: " and 20 characters split at
  // index 3, and the password starts at index 5.
  const auto sep = middle.rfind(": ");
  if (sep == std::string::npos) return std::nullopt;
  const std::string password = middle.substr(sep + 2);
  if (password.size() != 20) return std::nullopt;
  for (char c : password) {
    // The cast is needed because std::isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;
  }
  return std::pair{middle.substr(0, sep), password};
}

// A command's arguments, without the program's path, and the exact result expected of it.
struct Golden {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// All three comparisons are EXPECT, so one run reports every difference. The trace names the
// command, such as "user list ", since many cases share these lines.
void Check(const Golden& g, const Output& got) {
  std::string name;
  for (const auto& a : g.args) name += a + " ";
  SCOPED_TRACE(name);
  EXPECT_EQ(got.status, g.status);
  EXPECT_EQ(got.out, g.out);
  EXPECT_EQ(got.err, g.err);
}

TEST_F(Cli, FixedTexts) {
  // Requested help goes to standard output with status 0, while errors go to standard error with
  // status 1. Arguments that start with a flag belong to serve, so "-bogus" alone lists serve's
  // flags. "user add -h" counts as a flag error and ends with 1, unlike a plain "-h".
  const Golden cases[] = {
      {{"help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"frobnicate"}, 1, "", kUsage + "orvane-nvr: unknown command \"frobnicate\"\n"},
      {{"version"}, 0, "orvane-nvr " ORVANE_VERSION_TEXT "\n", ""},
      {{"user"}, 1, "", "orvane-nvr: user: give list, add or reset-password\n"},
      // A flag error: the action's own flags, then the error once.
      {{"user", "list", "-bogus"},
       1,
       "",
       "Usage of user list:\n" + kConfigFlag + "orvane-nvr: flag provided but not defined: -bogus\n"},
      {{"user", "list", "-name", "bob"},
       1,
       "",
       "Usage of user list:\n" + kConfigFlag + "orvane-nvr: flag provided but not defined: -name\n"},
      {{"user", "add", "-name"}, 1, "", kUserAddFlags + "orvane-nvr: flag needs an argument: -name\n"},
      {{"user", "add", "-h"}, 1, "", kUserAddFlags + "orvane-nvr: flag: help requested\n"},
      {{"database", "where", "-dir", "x"},
       1,
       "",
       "Usage of database where:\n" + kConfigFlag + "orvane-nvr: flag provided but not defined: -dir\n"},
      {{"-bogus"}, 1, "", "Usage of serve:\n" + kConfigFlag + "orvane-nvr: flag provided but not defined: -bogus\n"},
      {{"network"}, 1, "", "orvane-nvr: network: give reset\n"},
      {{"network", "set"}, 1, "", "orvane-nvr: network: give reset\n"},
      {{"database"}, 1, "", "orvane-nvr: database: give where or move\n"},
      {{"database", "drop"}, 1, "", "orvane-nvr: database: give where or move\n"},
      {{"service"}, 1, "", "orvane-nvr: service: give install, uninstall, start, stop or status\n"},
  };
  for (const auto& g : cases) Check(g, Run(g.args));
}

// The system helper answers one request on standard output; a request it
// cannot read is refused before any lock is taken.
TEST_F(Cli, DiskHelperAnswersOneRequest) {
  const std::string program = ORVANE_BINARY;
  // A pipeline's status is that of its last command, so this is the helper's status and not
  // printf's. Even a refused request ends with 0; the refusal is in the answer.
  auto bad = RunProgram({"sh", "-c", "printf 'hello\\n' | " + program + " disk-helper"}, dir_.path());
  EXPECT_EQ(bad.status, 0) << bad.err;
  // Only the beginning and the final newline are fixed; the reason in between is left open.
  EXPECT_TRUE(bad.out.starts_with(R"({"error":"bad request: )")) << bad.out;
  EXPECT_TRUE(bad.out.ends_with("\n"));
  auto empty = RunProgram({"sh", "-c", program + " disk-helper < /dev/null"}, dir_.path());
  // The newline is a separate ordinary literal because a raw string would keep the backslash and
  // the n as two characters.
  EXPECT_EQ(empty.out, R"({"error":"bad request: EOF"})" "\n");
}

TEST_F(Cli, Users) {
  Check({{"user", "list"}, 0, "", ""}, Run({"user", "list"}));

  // No role is given; the list further down shows that this makes a viewer.
  auto added = Run({"user", "add", "-name", "Bob"});
  EXPECT_EQ(added.status, 0) << added.err;
  auto first = Temporary(added.out);
  ASSERT_TRUE(first) << added.out;
  EXPECT_EQ(first->first, "Bob");

  // These need Bob to exist already: "bob" is refused because names are compared without regard to
  // case, and the message repeats the name as typed. None of these commands may leave a trace in
  // the audit log compared at the end.
  const Golden refusals[] = {
      {{"user", "add", "-name", "bob"}, 1, "", "orvane-nvr: user \"bob\": already exists\n"},
      {{"user", "add", "-name", "eve", "-role", "root"}, 1, "", "orvane-nvr: -role must be admin or viewer\n"},
      {{"user", "add"}, 1, "", "orvane-nvr: -name is required\n"},
      {{"user", "reset-password", "-name", "nobody"}, 1, "", "orvane-nvr: user \"nobody\": not found\n"},
      {{"user", "rename", "-name", "bob"}, 1, "", "orvane-nvr: user: unknown action \"rename\"\n"},
  };
  for (const auto& g : refusals) Check(g, Run(g.args));

  auto admin = Run({"user", "add", "-name", "root", "-role", "admin"});
  EXPECT_EQ(admin.status, 0) << admin.err;
  Check({{"user", "list"}, 0,
         "Bob                      viewer\n"
         "root                     admin\n",
         ""},
        Run({"user", "list"}));

  auto reset = Run({"user", "reset-password", "-name", "Bob"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  auto second = Temporary(reset.out);
  ASSERT_TRUE(second) << reset.out;
  EXPECT_EQ(second->first, "Bob");
  // A reset must hand out a new password, not repeat the first one.
  EXPECT_NE(second->second, first->second);
  auto audit = RunProgram({"sqlite3", Data("orvane-nvr.db"), "SELECT username, remote, action, detail FROM audit_log ORDER BY id"},
                          dir_.path());
  // sqlite3 separates columns with "|". Comparing the whole table proves that the two additions
  // and the reset were logged, and that the refusals and the listings were not.
  EXPECT_EQ(audit.out,
            "(cli)|local|user.add|Bob\n"
            "(cli)|local|user.add|root\n"
            "(cli)|local|user.reset-password|Bob\n");
}

TEST_F(Cli, NetworkReset) {
  auto sql = [&](const std::string& q) { return RunProgram({"sqlite3", Data("orvane-nvr.db"), q}, dir_.path()); };
  Check({{"user", "list"}, 0, "", ""}, Run({"user", "list"}));  // makes the database
  // The contents are empty objects because only the presence of the two rows matters to this test.
  sql("INSERT INTO settings (key, value) VALUES ('network', '{}'), ('tls_certificate', '{}')");
  // Both addresses in the message must be those SetUp wrote to the configuration file.
  Check({{"network", "reset"}, 0,
         "reset: the next start uses HTTPS 127.0.0.1:0 and RTSPS 127.0.0.1:0 from the config file; restart the "
         "service\n",
         ""},
        Run({"network", "reset"}));
  EXPECT_EQ(sql("SELECT count(*) FROM settings WHERE key IN ('network', 'tls_certificate')").out, "0\n");
  // This is the whole log, so the listing that made the database added nothing to it.
  EXPECT_EQ(sql("SELECT action, detail FROM audit_log").out, "settings.network|reset to the config file\n");
}

TEST_F(Cli, DatabaseWhereAndMove) {
  Check({{"database", "where"}, 0, Data("orvane-nvr.db") + "\n", ""}, Run({"database", "where"}));
  // This user marks the data: finding it after each move shows that the contents went along, not
  // just the path.
  Run({"user", "add", "-name", "keep"});
  const std::string away = dir_.File("disk");
  auto moved = Run({"database", "move", "-dir", "disk"});
  EXPECT_EQ(moved.status, 0);
  EXPECT_EQ(moved.out, away + "/orvane-nvr.db\n");
  // Standard output holds just the new path, and the message goes to standard error. It is
  // compared from character 20 on, so what stands before that is not checked.
  EXPECT_EQ(moved.err.substr(20), "moved the database from " + Data() + " to " + away + "\n");
  // No flag tells this command about the move, so the new place must have been remembered.
  Check({{"database", "where"}, 0, away + "/orvane-nvr.db\n", ""}, Run({"database", "where"}));
  // quick_check prints "ok" for a sound database, and the user's name follows on the next line.
  auto check = RunProgram({"sqlite3", away + "/orvane-nvr.db", "PRAGMA quick_check; SELECT username FROM users"},
                          dir_.path());
  EXPECT_EQ(check.out, "ok\nkeep\n");
  // Without "-dir" the database goes back to the data folder.
  moved = Run({"database", "move"});
  EXPECT_EQ(moved.out, Data("orvane-nvr.db") + "\n");
  EXPECT_EQ(moved.err.substr(20), "moved the database from " + away + " to " + Data() + "\n");
  struct stat st {};
  // A nonzero result from stat means the file can't be found any more.
  EXPECT_NE(::stat((away + "/orvane-nvr.db").c_str(), &st), 0) << "the old copy is removed";
  Check({{"user", "list"}, 0, "keep                     viewer\n", ""}, Run({"user", "list"}));

  // A pending move is the service's to carry out, never a one-shot command's.
  std::ofstream(Data("database-move")) << away << "\n";
  Run({"user", "list"});
  // The file names `away` as the target, yet the database must still be in the data folder after
  // an ordinary command, and the request must still be there for the service.
  Check({{"database", "where"}, 0, Data("orvane-nvr.db") + "\n", ""}, Run({"database", "where"}));
  EXPECT_EQ(::stat(Data("database-move").c_str(), &st), 0);
}

// A key the program does not know (here misspelt) is named once, and the
// command goes on with the rest of the file.
TEST_F(Cli, UnknownConfigKeysAreNamed) {
  // Replaces the file SetUp wrote. "data_dir" is still spelled right, so the database path below
  // shows that the known keys took effect.
  std::ofstream(dir_.File("orvane-nvr.json"), std::ios::trunc)
      << R"({"data_dir": "data", "htps_address": "127.0.0.1:9443", "rtsps_address": "127.0.0.1:0"})";
  const Output where = Run({"database", "where"});
  EXPECT_EQ(where.status, 0) << where.err;
  EXPECT_EQ(where.out, Data("orvane-nvr.db") + "\n");
  // substr throws when it starts beyond the end, so a shorter message has to stop the test here.
  ASSERT_GE(where.err.size(), 20u);
  // Everything after the first 20 characters must match, so a second warning would fail the test.
  EXPECT_EQ(where.err.substr(20), "warning: orvane-nvr.json: unknown key \"htps_address\" ignored\n");
}

TEST_F(Cli, ReindexNeedsAFolder) {
  // Run for its side effect: it makes the database, and with it the settings table the next step
  // writes to.
  Run({"user", "list"});
  RunProgram({"sqlite3", Data("orvane-nvr.db"),
              "INSERT INTO settings (key, value) VALUES ('settings', '{\"no_recordings_dir\": true}')"},
             dir_.path());
  Check({{"reindex"}, 1, "", "orvane-nvr: there is no recordings folder: name the folder to scan with -dir\n"},
        Run({"reindex"}));
  // A folder given on the command line is scanned, relative to where the
  // command runs; files that are not segments are left out of the count.
  std::filesystem::create_directories(dir_.path() + "/elsewhere/cam/main/2026-01-01");
  // The name ends in .mp4, but neither its place nor its content is that of a segment, so the
  // count stays 0.
  std::ofstream(dir_.path() + "/elsewhere/notes.mp4") << "not a recording";
  // The setting still says there is no recordings folder; naming one with "-dir" is enough, and
  // finding nothing to index is a success.
  Check({{"reindex", "-dir", "elsewhere"}, 0, "indexed 0 recording files\n", ""}, Run({"reindex", "-dir", "elsewhere"}));
}

}  // namespace
}  // namespace orvane::e2e
