/*
 * Runs a Client against a scripted Unix socket server that lives on a thread of the same process.
 * A test pushes Steps, makes its client calls, then compares results, request lines, uploaded
 * bytes and connection counts. Steps are used up in order, one per accepted connection, so they
 * must be pushed before the call that is to meet them; a connection that finds the queue empty
 * gets an empty answer. The client's Sleep is replaced by one that notes the wait and returns at
 * once, so retry timing is checked exactly without spending the time.
 */
#include "internal/helper/client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/text.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::helper {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TempDir;

// What the scripted helper does with one connection.
struct Step {
  // kDrop closes before reading anything, kAnswer reads and replies, kStall reads and then stays
  // silent.
  enum Kind { kDrop, kAnswer, kStall } kind = kAnswer;
  std::string answer;                 // written after the request line (kAnswer)
  std::size_t upload_bytes = 0;       // read after the request line, before answering
};

// A Unix socket server that plays one Step per connection and records each
// request line (and upload).
class ScriptedHelper {
 public:
  // The socket is already listening when the constructor returns, so a client may connect at once:
  // the backlog holds the connection until Serve first polls. The thread starts last because it
  // uses fd_.
  explicit ScriptedHelper(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the last byte is never written, so the path stays null-terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // The join has to come before the close, or Serve could poll a descriptor that is closed or
  // already reused. It also has to be explicit, since the jthread member would join only after
  // this body has run.
  ~ScriptedHelper() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  void Push(Step s) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(s));
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string Uploaded() {
    std::lock_guard lock(mu_);
    return uploaded_;
  }
  int Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  // Plays one connection at a time, start to end; a second client waits in the backlog meanwhile.
  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // The 20 ms limit brings the loop back to the stop check; a blocking accept would leave the
      // destructor waiting in join.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Step step;
      {
        std::lock_guard lock(mu_);
        // Counted before the step is played, so dropped connections count too, although their
        // request line is never recorded.
        ++connections_;
        if (!steps_.empty()) {
          step = steps_.front();
          steps_.pop_front();
        }
      }
      if (step.kind == Step::kDrop) {
        ::close(c);
        continue;
      }
      std::string line;
      // Reading byte by byte keeps the start of an upload out of the line: whatever follows the
      // newline stays in the socket for the loop below. The newline itself is not stored.
      char ch = 0;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      std::string body(step.upload_bytes, '\0');
      std::size_t got = 0;
      // A stream read may return less than asked for, so a large upload arrives in many pieces. An
      // early end or an error stops the loop, and just the bytes received are recorded.
      while (got < body.size()) {
        const ssize_t n = ::read(c, body.data() + got, body.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      {
        // Recorded before the answer goes out, so a test whose call got its answer is sure to find
        // the request here. For a stalled step this entry is also the sign that the client is now
        // waiting.
        std::lock_guard lock(mu_);
        requests_.push_back(line);
        uploaded_ += body.substr(0, got);
      }
      // The stop check is needed here as well, or a client that never closes would hang the
      // destructor.
      if (step.kind == Step::kStall) {
        while (!stop.stop_requested()) {
          pollfd q{.fd = c, .events = POLLIN, .revents = 0};
          if (::poll(&q, 1, 20) > 0) break;  // the client went away
        }
      } else {
        (void)::send(c, step.answer.data(), step.answer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::string path_;
  int fd_ = -1;
  // Guards the steps, requests, upload and connection count, which the test and Serve both touch.
  // fd_ needs no lock: it is set before the thread starts and closed after it ends.
  std::mutex mu_;
  std::deque<Step> steps_;
  std::vector<std::string> requests_;
  std::string uploaded_;
  int connections_ = 0;
  std::jthread thread_;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    client_.Socket = dir_.File("helper.sock");
    // Returning true reports a wait that ran its full time, so the client goes on to its next try.
    client_.Sleep = [this](const Context&, std::chrono::nanoseconds d) {
      slept_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      return true;
    };
  }
  TempDir dir_;
  Client client_;
  std::vector<std::chrono::milliseconds> slept_;
};

TEST_F(ClientTest, AvailableOnlyForASocket) {
  EXPECT_FALSE(client_.Available());
  std::ofstream(client_.Socket) << "x";
  EXPECT_FALSE(client_.Available());
  ::unlink(client_.Socket.c_str());
  // bind refuses a path that already exists, which is why the plain file is unlinked first.
  ScriptedHelper helper(client_.Socket);
  EXPECT_TRUE(client_.Available());
}

TEST_F(ClientTest, NotReachableWithoutTheSocket) {
  // No server was started, so the socket path does not exist. Just the start of the message is
  // compared, as the rest depends on the system.
  const auto st = client_.Restart(Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(std::string(st.error().what()).starts_with("the system helper is not reachable: ")) << st.error().what();
}

// A status call rides out four dropped connections, waiting 200 to 800 ms.
TEST_F(ClientTest, StatusCallsRetryDroppedConnections) {
  ScriptedHelper helper(client_.Socket);
  for (int i = 0; i < 4; ++i) helper.Push({.kind = Step::kDrop});
  helper.Push({.answer = R"({"reboot":{"required":true,"reasons":["linux-image-6.1"]}})" "\n"});
  auto status = client_.RebootStatus(Context());
  ASSERT_TRUE(status) << status.error().what();
  EXPECT_TRUE(status->Required);
  EXPECT_EQ(status->Reasons, std::vector<std::string>{"linux-image-6.1"});
  // The wait grows by 200 ms after each drop, 2 seconds in all before the fifth try succeeds.
  EXPECT_EQ(slept_, (std::vector<std::chrono::milliseconds>{200ms, 400ms, 600ms, 800ms}));

  slept_.clear();
  // Five drops use up all five tries. Waits lie between tries, so four are noted and the last drop
  // comes back as the busy error.
  for (int i = 0; i < 5; ++i) helper.Push({.kind = Step::kDrop});
  auto busy = client_.SSHStatus(Context());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrHelperBusy));
  EXPECT_EQ(slept_.size(), 4u);
}

// Drops the value and keeps the error, so operations with different result types fit one table of
// functions.
template <class T>
Status StatusOf(const Result<T>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

// Operations that change the host are never sent twice.
TEST_F(ClientTest, ChangesAreNotRetried) {
  ScriptedHelper helper(client_.Socket);
  const Context ctx;
  StringSource no_file("");
  const std::vector<std::pair<const char*, std::function<Status()>>> ops = {
      {"ssh", [&] { return StatusOf(client_.SetSSH(ctx, {})); }},
      {"firewall", [&] { return StatusOf(client_.SetFirewall(ctx, {})); }},
      {"auto-updates", [&] { return StatusOf(client_.SetAutoUpdates(ctx, true)); }},
      {"update", [&] { return client_.Update(ctx, no_file, false).status; }},
      {"rollback", [&] { return client_.Rollback(ctx).status; }},
      {"restart", [&] { return client_.Restart(ctx); }},
      {"reboot", [&] { return client_.Reboot(ctx); }},
      {"poweroff", [&] { return client_.PowerOff(ctx); }},
      {"unmount", [&] { return client_.Unmount(ctx, "sdb1", "S1"); }},
      {"trim", [&] { return client_.Trim(ctx).status; }},
      {"format", [&] { return client_.Format(ctx, {.Name = "sdb"}).status; }},
      {"named mount", [&] { return StatusOf(client_.MountOne(ctx, "sdb1", "S1")); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    // The connection count is what proves a single try: a dropped connection leaves no request
    // line to count.
    const int before = helper.Connections();
    helper.Push({.kind = Step::kDrop});
    const Status st = op();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrHelperBusy)) << st.error().what();
    EXPECT_EQ(helper.Connections(), before + 1);
  }
  EXPECT_TRUE(slept_.empty());
}

TEST_F(ClientTest, AnswersAreReadAsTheProtocolSays) {
  ScriptedHelper helper(client_.Socket);
  const Context ctx;

  helper.Push({.answer = "{}\n"});
  auto ssh = client_.SSHStatus(ctx);
  ASSERT_FALSE(ssh);
  EXPECT_EQ(ssh.error().what(), "the system helper did not say");
  // The same empty object is a success here: a restart has no result to report, while the status
  // query above needs its key.
  helper.Push({.answer = "{}\n"});
  EXPECT_TRUE(client_.Restart(ctx));

  // At the end of input without a newline: still decoded.
  helper.Push({.answer = R"({"version":"2026.12.2"})"});
  auto rolled = client_.Rollback(ctx);
  EXPECT_TRUE(rolled.status);
  EXPECT_EQ(rolled.value, "2026.12.2");

  // An error with the partial result it had.
  helper.Push({.answer = R"({"changes":["sshd hardened"],"error":"chmod /etc/x: denied"})" "\n"});
  auto hardened = client_.Harden(ctx);
  ASSERT_FALSE(hardened.status);
  EXPECT_EQ(hardened.status.error().what(), "chmod /etc/x: denied");
  EXPECT_EQ(hardened.value, std::vector<std::string>{"sshd hardened"});

  // The busy words in an answer are not the busy error, and not retried.
  helper.Push({.answer = R"({"error":")" + std::string(ErrHelperBusy.what()) + "\"}\n"});
  auto busy_words = client_.FirewallStatus(ctx);
  ASSERT_FALSE(busy_words);
  EXPECT_FALSE(Is(busy_words.error(), ErrHelperBusy));
  // The text is identical, yet Is tells the two apart, so callers must not compare messages.
  EXPECT_EQ(busy_words.error().what(), std::string(ErrHelperBusy.what()));
  EXPECT_TRUE(slept_.empty());

  // Longer than 65536 bytes: cut there, then not JSON.
  const std::string huge = R"({"version":")" + std::string(70000, 'v') + "\"}\n";
  // The answer is 12 + 70000 + 3 = 70015 bytes. The cut at 65536 loses the closing quote and
  // brace, so decoding fails and the message quotes what was read.
  helper.Push({.answer = huge});
  auto cut = client_.Rollback(ctx);
  ASSERT_FALSE(cut.status);
  EXPECT_EQ(cut.status.error().what(), "the system helper answered " + Quote(huge.substr(0, kMaxAnswerBytes)));

  helper.Push({.answer = "not json\n"});
  auto garbage = client_.Restart(ctx);
  ASSERT_FALSE(garbage);
  // The raw answer is quoted with its newline, which Quote writes as a backslash and an n.
  EXPECT_EQ(garbage.error().what(), R"(the system helper answered "not json\n")");
}

TEST_F(ClientTest, RequestsCarryTheirKeys) {
  ScriptedHelper helper(client_.Socket);
  const Context ctx;
  helper.Push({.answer = R"({"auto_updates":{"enabled":false,"installed":true}})" "\n"});
  ASSERT_TRUE(client_.SetAutoUpdates(ctx, false));
  helper.Push({.answer = R"({"paths":["/media/a"]})" "\n"});
  ASSERT_TRUE(client_.Mount(ctx).status);
  helper.Push({.answer = R"({"path":"/media/b/recordings"})" "\n"});
  ASSERT_EQ(client_.Format(ctx, {.Name = "sdb", .Serial = "S1", .SizeBytes = 64, .Label = "NVR"}).value,
            "/media/b/recordings");
  // The optional keys appear just where they were set, but auto_updates is written even when
  // false, since off is a request too. The format line has no "op" key.
  EXPECT_EQ(helper.Requests(),
            (std::vector<std::string>{
                R"({"op":"auto-updates","auto_updates":false,"name":"","serial":"","size_bytes":0,"label":""})",
                R"({"op":"mount","name":"","serial":"","size_bytes":0,"label":""})",
                R"({"name":"sdb","serial":"S1","size_bytes":64,"label":"NVR"})",
            }));
}

TEST_F(ClientTest, UpdateSendsTheFileAfterTheRequestLine) {
  ScriptedHelper helper(client_.Socket);
  std::string file(1 << 20, '\0');
  // Multiplying by 7 runs through all 256 byte values, so the file holds newlines and nulls that
  // must not end the upload early.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
  StringSource source(file, 100'000);
  // The server must be told the size: without it, it would answer and close straight after the
  // request line.
  helper.Push({.answer = R"({"version":"2027.1.0"})" "\n", .upload_bytes = file.size()});
  auto r = client_.Update(Context(), source, true);
  ASSERT_TRUE(r.status) << r.status.error().what();
  EXPECT_EQ(r.value, "2027.1.0");
  EXPECT_EQ(helper.Requests().at(0), R"({"op":"update","allow_older":true,"name":"","serial":"","size_bytes":0,"label":""})");
  // Compared as a bool so that a mismatch does not print two strings of 1 MiB.
  EXPECT_TRUE(helper.Uploaded() == file);
}

// A stop while the helper works ends the wait with the context's error.
TEST_F(ClientTest, ACancelledContextEndsAStalledCall) {
  ScriptedHelper helper(client_.Socket);
  helper.Push({.kind = Step::kStall});
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread stopper([&] {
    // Cancelling after the request was recorded makes sure the stop meets the wait for the answer,
    // not the connecting.
    ASSERT_TRUE(orvane::testing::WaitUntil([&] { return !helper.Requests().empty(); }, 30s));
    cancel();
  });
  auto r = client_.Trim(ctx);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(Is(r.status.error(), ErrCanceled)) << r.status.error().what();
  // A stop closes the connection as well, but must not be mistaken for one the helper dropped.
  EXPECT_FALSE(Is(r.status.error(), ErrHelperBusy));
}

}  // namespace
}  // namespace orvane::helper
