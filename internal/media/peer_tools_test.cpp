/*
 * Runs external media tools as child processes and moves their data through files and RTP packets.
 * GstLaunch splits a pipeline into words and hands them to Run, which spawns the child, drains its
 * output through a pipe and then collects its status. Captures are read and written whole through
 * ReadBytes and WriteBytes, with the length framing handled in memory between file and packets.
 */
#include "internal/media/peer_tools_test.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace orvane::media::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-media-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so afterwards tmpl holds the real folder name.
  char* d = mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  dir_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a filesystem error through ec; an exception leaving a
  // destructor would end the program.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  // The first match in PATH order wins. An unset PATH reads as an empty list, so the loop ends at
  // once.
  while (std::getline(ss, dir, ':')) {
    const std::string p = dir + "/" + program;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

int Run(const std::vector<std::string>& argv, std::string* out) {
  std::vector<char*> args;
  // The pointers borrow from the strings in argv, which must stay unchanged until the spawn call
  // returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only descriptor 1 goes into the pipe; the child's standard error stays that of the test
  // process.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must close before the loop below: while it is open, read never reports
  // end of file.
  close(pipefd[1]);
  std::string captured;
  char buf[4096];
  // Output is drained before waitpid, because a child that fills the pipe blocks until someone
  // reads it.
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) captured.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  // Checked only now so that a failed spawn still closes both pipe ends; there is no child to wait
  // for.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = captured;
  // A child ended by a signal also gives -1, so that value does not only mean a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int GstLaunch(const std::string& pipeline) {
  std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
  std::stringstream ss(pipeline);
  for (std::string w; ss >> w;) argv.push_back(w);
  return Run(argv);
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<RtpPacket> ReadRtpCapture(const std::string& path) {
  const auto data = ReadBytes(path);
  std::vector<RtpPacket> out;
  std::size_t pos = 0;
  while (pos + 2 <= data.size()) {
    // Big-endian length: bytes 0x01 0x2c give 300.
    const std::size_t n = static_cast<std::size_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    if (pos + n > data.size()) {
      ADD_FAILURE() << "capture " << path << " cut at byte " << pos;
      break;
    }
    RtpPacket p;
    auto s = p.Unmarshal(std::span<const std::uint8_t>(data).subspan(pos, n));
    EXPECT_TRUE(s.has_value()) << s.error().what();
    out.push_back(std::move(p));
    pos += n;
  }
  return out;
}

void WriteRtpCapture(const std::string& path, const std::vector<RtpPacket>& packets) {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> wire;
  for (const RtpPacket& p : packets) {
    // MarshalTo appends, so without this the length written below would count the earlier packets
    // too.
    wire.clear();
    p.MarshalTo(wire);
    data.push_back(static_cast<std::uint8_t>(wire.size() >> 8));
    data.push_back(static_cast<std::uint8_t>(wire.size()));
    data.insert(data.end(), wire.begin(), wire.end());
  }
  WriteBytes(path, data);
}

}  // namespace orvane::media::testing
