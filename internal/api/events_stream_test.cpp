/*
 * Drives the event stream and trigger endpoints through a response writer that the test can read,
 * stall or make fail. A stream test runs the handler on a second thread, publishes into the hub,
 * then waits for the text to be flushed, since nothing else orders the two threads. The manager's
 * clock is a variable the tests move by hand, so event times compare exactly, while keepalives
 * tick in real time every 50 ms. Trigger tests call their handler directly and read the outcome
 * from the answer or the store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/api/api_testing.hpp"
#include "internal/base/text.hpp"
#include "internal/events/events.hpp"
#include "internal/store/store.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using orvane::testing::WaitUntil;

// A writer a stream handler writes to from its thread while the test reads
// what was flushed; `fail_after` makes the n-th flush fail (a client gone).
class StreamWriter final : public ResponseWriter {
 public:
  // Handed out without the lock, so a test reads headers only after WaitFor has seen flushed text:
  // the mutex taken by Flush then orders the handler's earlier changes before that read.
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    // The first status wins, so the implicit 200 of a later Write can't replace one the handler
    // chose.
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view data) override {
    // Called before the lock below is taken, because WriteHeader locks the same mutex and it isn't
    // recursive.
    WriteHeader(200);
    std::lock_guard lock(mu_);
    pending_ += data;
    return {};
  }
  Status Flush() override {
    std::unique_lock lock(mu_);
    // Counted before anything is moved: with fail_after 2 the first flush goes out, and the second
    // fails with its text left in pending_. The default 0 never matches, as the count is already 1
    // here.
    if (++flushes_ == fail_after) return Fail(ErrClientGone);
    // The emptiness check is needed because searching for an empty string succeeds in any text,
    // which would stall each flush.
    if (!hold_on_.empty() && pending_.find(hold_on_) != std::string::npos) {
      // A slow socket: this write is on its way until Release.
      holding_ = true;
      cv_.notify_all();
      // Waiting gives up mu_, so the test can still call Flushed, WaitHolding and Release while
      // this write hangs.
      cv_.wait(lock, [&] { return hold_on_.empty(); });
      holding_ = false;
    }
    flushed_ += pending_;
    writes_.push_back(pending_);
    pending_.clear();
    cv_.notify_all();
    return {};
  }
  // The flush carrying `text` waits until Release.
  void HoldOn(std::string text) {
    std::lock_guard lock(mu_);
    hold_on_ = std::move(text);
  }
  // The 20 s only bound a failing test; false means that no flush reached the held text in that
  // time.
  bool WaitHolding() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // An empty hold_on_ is both what the stalled Flush waits for and what disarms the hold for
    // later flushes.
    hold_on_.clear();
    cv_.notify_all();
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void SetWriteLimit(std::chrono::nanoseconds limit) override { limit_ = limit; }
  std::string Flushed() {
    std::lock_guard lock(mu_);
    return flushed_;
  }
  // Searches everything flushed so far, so text that has already gone out returns true at once. To
  // await a repeated text such as a keepalive, count its occurrences instead.
  bool WaitFor(std::string_view part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return flushed_.find(part) != std::string::npos; });
  }
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  int fail_after = 0;
  std::chrono::nanoseconds limit_{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Headers header_;
  int status_ = 0, flushes_ = 0;
  std::string pending_, flushed_, hold_on_;
  bool holding_ = false;
  std::vector<std::string> writes_;  // what each flush sent
};

// Gives each test three cameras, of which "gate" is disabled, an event manager without camera
// connections and an admin session. The contexts of the manager and of the server are separate, so
// that a test can end the streams and still ask the hub for its subscribers.
class EventsApiTest : public testing::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    for (const char* id : {"door", "yard", "gate"}) {
      store::Camera c{.ID = id, .Name = id, .Enabled = std::string(id) != "gate", .MainURL = "rtsp://192.0.2.9/"};
      ASSERT_TRUE(store_->CreateCamera(Context(), c));
    }
    // Both callbacks fail, so no camera is ever reached and events come from Publish or from a
    // trigger request.
    events_ = std::make_unique<events::Manager>(
        *store_, [](const Context&, const std::string&) -> Result<control::Target> { return Fail("no camera"); },
        [](const Context&, const control::Target&) -> Result<control::DriverPtr> { return Fail("no camera"); });
    // Reads the fixture's now_ at each call, so `now_ += 10s` in a test moves the manager's time
    // too.
    events_->Now = [this] { return now_; };
    ASSERT_TRUE(events_->Start(scope_.first));
    srv_.Events = events_.get();
    srv_.EventKeepalive = 50ms;
    srv_.Lifetime = lifetime_.first;
    Serve();
    admin_ = Token(AddUser("root", "admin"), "session");
  }
  void TearDown() override {
    // Streams are told to end first, then the manager; Wait comes last because it follows the
    // cancel of the context given to Start.
    lifetime_.second();
    scope_.second();
    events_->Wait();
  }

  // Runs the stream handler on its own thread until `stop` or its own end.
  struct Stream {
    StreamWriter w;
    std::pair<Context, CancelFunc> client = WithCancel(Context());
    std::jthread task;
    std::atomic<bool> ended{false};
    ~Stream() {
      // The jthread member joins right after this body, so a handler still streaming has to be
      // told here that its client left, or the join would hang.
      client.second();
    }
  };
  std::unique_ptr<Stream> Open(const std::string& query, const std::string& token, int fail_after = 0) {
    // On the heap because the thread keeps a raw pointer to it, and handing over the unique_ptr
    // leaves that address unchanged.
    auto s = std::make_unique<Stream>();
    // Set before the thread starts, as the test writes this field without the lock.
    s->w.fail_after = fail_after;
    testing::Call call{.path = "/api/v1/events/stream" + query, .headers = {Bearer(token)}, .ctx = s->client.first};
    // `call` is captured by copy since the handler outlives this function's locals.
    s->task = std::jthread([this, st = s.get(), call] {
      Request r = RequestOf(call);
      handler_(st->w, r);
      st->ended = true;
    });
    return s;
  }
  // Goes straight to the hub under an id the test picks. Without `end` the event is still open, so
  // a stream opened later starts with it.
  void Publish(std::int64_t id, const std::string& camera, std::optional<Time> end = std::nullopt) {
    events_->Hub->Publish(id, camera, "person", now_, end);
  }

  std::pair<Context, CancelFunc> scope_ = WithCancel(Context());
  std::pair<Context, CancelFunc> lifetime_ = WithCancel(Context());
  std::unique_ptr<events::Manager> events_;
  auth::IssuedToken admin_;
};

// The exact text of one open "person" event. Doubled braces are fmt's way to print a single one,
// and the empty line at the end closes a server-sent event.
std::string Record(std::int64_t id, const std::string& camera, Time start) {
  return fmt::format("event: detection\nid: {}\ndata: {{\"id\":{},\"camera\":\"{}\",\"kind\":\"person\",\"start\":\"{}\",\"end\":null}}\n\n",
                     id, id, camera, FormatRFC3339NanoLocal(start));
}

TEST_F(EventsApiTest, StreamStartsWithOpenEventsThenFollowsNewOnes) {
  // Published before any client connects, so its arrival shows that a new stream is given the
  // events already open.
  Publish(7, "door");
  auto s = Open("", admin_.Text);
  ASSERT_TRUE(s->w.WaitFor("id: 7\n"));
  EXPECT_EQ(s->w.status(), 200);
  EXPECT_EQ(s->w.Header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(s->w.Header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(s->w.limit_, 30s);
  Publish(8, "yard");
  ASSERT_TRUE(s->w.WaitFor("id: 8\n"));
  const auto body = s->w.Flushed();
  // A line starting with a colon is a comment in server-sent events, which clients skip; this one
  // with its blank line is 10 characters long.
  EXPECT_EQ(body.substr(0, 10), ": events\n\n");
  // Searching for both texts joined checks that event 7 follows the opening directly.
  EXPECT_NE(body.find(": events\n\n" + Record(7, "door", now_)), std::string::npos) << body;
  EXPECT_NE(body.find(Record(8, "yard", now_)), std::string::npos) << body;
}

TEST_F(EventsApiTest, AStreamBehindCatchesUpInOneWrite) {
  auto s = Open("?cameras=door", admin_.Text);
  ASSERT_TRUE(s->w.WaitFor(": events\n\n"));
  // Armed only after the opening has gone out, so that the stall hits the write of event 1.
  s->w.HoldOn("id: 1\n");
  Publish(1, "door");
  // Event 1 must already be on its way; otherwise the next ones could join its write and the
  // batches below would differ.
  ASSERT_TRUE(s->w.WaitHolding());
  // Queued while the write of the first is on its way; "yard" is filtered out.
  for (std::int64_t id : {2, 3, 4}) Publish(id, "door");
  Publish(5, "yard");
  Publish(6, "door");
  s->w.Release();
  ASSERT_TRUE(s->w.WaitFor("id: 6\n"));
  const auto writes = s->w.Writes();
  EXPECT_NE(std::find(writes.begin(), writes.end(), Record(1, "door", now_)), writes.end());
  const std::string behind = Record(2, "door", now_) + Record(3, "door", now_) + Record(4, "door", now_) + Record(6, "door", now_);
  // Compares whole writes, not the joined text: events 2, 3, 4 and 6 must have left in a single
  // flush, without 5.
  EXPECT_NE(std::find(writes.begin(), writes.end(), behind), writes.end()) << s->w.Flushed();
}

TEST_F(EventsApiTest, CallersSeeOnlyTheirCamerasWhateverTheFilter) {
  struct Case {
    std::string name, query;
    std::vector<std::string> cameras;  // the user's list; empty with admin
    std::vector<std::string> seen;
  };
  // The "gate" camera is disabled, yet an admin asking for it still gets its events. "%20gate"
  // decodes to a name with a leading space, which isn't trimmed and so matches no camera.
  const std::vector<Case> cases = {
      {"viewer naming others", "?cameras=door,yard,gate", {"yard"}, {"yard"}},
      {"viewer without filter", "", {"yard"}, {"yard"}},
      {"admin with two", "?cameras=door,gate", {}, {"door", "gate"}},
      {"blank after comma", "?cameras=door,%20gate", {}, {"door"}},
      {"letter case matters", "?cameras=DOOR", {}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = c.cameras.empty() ? AddUser(fmt::format("a{}", n), "admin")
                                  : AddUserFor(fmt::format("v{}", n), "viewer", c.cameras);
    ++n;
    auto s = Open(c.query, Token(user, "session").Text);
    ASSERT_TRUE(s->w.WaitFor(": events\n\n"));
    // Waits for the subscription itself, because the events below are published as ended and
    // aren't among the open ones a stream starts with.
    ASSERT_TRUE(WaitUntil([&] { return events_->Hub->Subscribers() == 1; }));
    // n has already been raised, so the first case uses ids 11 to 13 and the second 21 to 23.
    std::int64_t id = n * 10;
    for (const char* cam : {"door", "yard", "gate"}) Publish(++id, cam, now_);
    // Two keepalives later every notice published before was handled.
    const auto flushed = s->w.Flushed().size();
    ASSERT_TRUE(WaitUntil([&] {
      const auto b = s->w.Flushed();
      return b.size() > flushed && b.find(": keepalive", b.find(": keepalive", flushed) + 1) != std::string::npos;
    }));
    s->client.second();
    // After the join the handler writes no more, so the body is final and the subscriber count
    // below already reflects its exit.
    s->task.join();
    const auto body = s->w.Flushed();
    std::vector<std::string> seen;
    for (const char* cam : {"door", "yard", "gate"})
      if (body.find(fmt::format("\"camera\":\"{}\"", cam)) != std::string::npos) seen.push_back(cam);
    EXPECT_EQ(seen, c.seen) << body;
    EXPECT_EQ(events_->Hub->Subscribers(), 0u) << "unsubscribed on leaving";
  }
}

TEST_F(EventsApiTest, KeepaliveRechecksTheCaller) {
  auto viewer = AddUserFor("eve", "viewer", {"door", "yard"});
  auto token = Token(viewer, "session");
  auto s = Open("", token.Text);
  ASSERT_TRUE(s->w.WaitFor(": keepalive\n\n"));
  // A cut camera list applies from the next tick on.
  viewer.Cameras = {"yard"};
  ASSERT_TRUE(store_->UpdateUser(Context(), viewer));
  const auto ticks = [&] {
    const auto b = s->w.Flushed();
    std::size_t n = 0;
    for (auto p = b.find(": keepalive"); p != std::string::npos; p = b.find(": keepalive", p + 1)) ++n;
    return n;
  };
  const auto before = ticks();
  // Two more ticks, not one: the first may have read the user before the update, but the second
  // began after it.
  ASSERT_TRUE(WaitUntil([&] { return ticks() >= before + 2; }));
  Publish(31, "door");
  Publish(32, "yard");
  // Event 32 was published after 31, so once it is here the absence of 31 means it was dropped,
  // not that it is late.
  ASSERT_TRUE(s->w.WaitFor("id: 32\n"));
  EXPECT_EQ(s->w.Flushed().find("id: 31\n"), std::string::npos);
  // A revoked token ends the stream at the next tick.
  ASSERT_TRUE(store_->DeleteToken(Context(), viewer.ID, token.Token.ID));
  ASSERT_TRUE(WaitUntil([&] { return s->ended.load(); }));
  EXPECT_EQ(events_->Hub->Subscribers(), 0u);
}

TEST_F(EventsApiTest, StreamEndsOnAFailedWriteAndAtShutdown) {
  // The first flush carries the opening; the second, whether for event 41 or a keepalive, fails
  // and must end the handler.
  auto broken = Open("", admin_.Text, 2);
  ASSERT_TRUE(broken->w.WaitFor(": events"));
  Publish(41, "door");
  ASSERT_TRUE(WaitUntil([&] { return broken->ended.load(); }));
  auto s = Open("", admin_.Text);
  ASSERT_TRUE(s->w.WaitFor(": events"));
  // The client's context stays live, so only the server's own shutdown can end this stream.
  lifetime_.second();
  ASSERT_TRUE(WaitUntil([&] { return s->ended.load(); }));
  EXPECT_EQ(events_->Hub->Subscribers(), 0u);
}

TEST_F(EventsApiTest, StreamWithoutEventsIsUnavailable) {
  // Clears just the server's pointer; the manager keeps running, and TearDown still waits for it.
  srv_.Events = nullptr;
  Serve();
  auto r = Handle({.path = "/api/v1/events/stream", .headers = {Bearer(admin_)}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error(), "events are not running");
}

TEST_F(EventsApiTest, StartTriggerChecksItsInput) {
  struct Case {
    std::string name, path, body;
    int status;
    std::string error;
  };
  const std::string all = "motion, person, vehicle, animal, face, package, doorbell";
  // The refused 0 and 3601 sit just outside the allowed range, while 0.5 shows that fractions
  // pass. An empty error text means that only the status is compared.
  const std::vector<Case> cases = {
      {"zero seconds", "door", R"({"seconds":0})", 400, "seconds must be more than 0 and at most 3600"},
      {"negative", "door", R"({"seconds":-1})", 400, "seconds must be more than 0 and at most 3600"},
      {"over an hour", "door", R"({"seconds":3601})", 400, "seconds must be more than 0 and at most 3600"},
      {"seconds as text", "door", R"({"seconds":"5"})", 400, ""},
      {"unknown kind", "door", R"({"kind":"cat"})", 400, "kind must be among " + all},
      {"unknown key", "door", R"({"kinds":"motion"})", 400, ""},
      {"unknown camera", "nope", "", 404, "camera not found"},
      {"disabled camera", "gate", "", 409, "the camera is disabled"},
      {"half a second", "yard", R"({"seconds":0.5,"kind":"face"})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Handle({.method = "POST", .path = "/api/v1/cameras/" + c.path + "/trigger", .body = c.body,
                     .headers = {Bearer(admin_), {"Content-Length", std::to_string(c.body.size())}}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto rows = store_->EventsBetween(Context(), "gate", now_ - 1h, now_ + 1h);
  EXPECT_TRUE(rows->empty()) << "a refused trigger opens no event";
  // Of all the cases only the last one names "yard" and succeeds, hence exactly one row.
  rows = store_->EventsBetween(Context(), "yard", now_ - 1h, now_ + 1h);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Kind, "face");
}

TEST_F(EventsApiTest, TriggerWithoutBodyOpensMotionAndARepeatExtendsIt) {
  auto first = Handle({.method = "POST", .path = "/api/v1/cameras/door/trigger",
                       .headers = {Bearer(admin_), {"Content-Length", "0"}}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["kind"], "motion");
  // Without a body the defaults apply: kind "motion" for 30 s.
  EXPECT_EQ(first.json()["until"], TimeJSON(now_ + 30s));
  const Time t0 = now_;
  now_ += 10s;
  auto second = Handle({.method = "POST", .path = "/api/v1/cameras/door/trigger", .body = R"({"seconds":60})",
                        .headers = {Bearer(admin_)}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["event"], first.json()["event"]);
  EXPECT_EQ(second.json()["start"], TimeJSON(t0));
  // The repeat counts from its own time: 10 s after t0 with 60 seconds asked gives t0 + 70 s,
  // while the event and its start stay the same.
  EXPECT_EQ(second.json()["until"], TimeJSON(now_ + 60s));
}

TEST_F(EventsApiTest, StopTriggerByKindOrAll) {
  // Started in this order, which the checks below rely on: rows[0] is the motion event and rows[1]
  // the person event.
  for (const char* kind : {"motion", "person"}) {
    auto r = Handle({.method = "POST", .path = "/api/v1/cameras/door/trigger",
                     .body = fmt::format(R"({{"kind":"{}"}})", kind), .headers = {Bearer(admin_)}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  now_ += 2s;
  auto r = Handle({.method = "DELETE", .path = "/api/v1/cameras/door/trigger?kind=person", .headers = {Bearer(admin_)}});
  EXPECT_EQ(r.status, 204);
  auto rows = *store_->EventsBetween(Context(), "door", now_ - 1h, now_ + 1h);
  // A default Time marks an event that hasn't ended, so stopping "person" left "motion" running.
  EXPECT_EQ(rows[0].End, Time{});
  EXPECT_EQ(rows[1].End, now_);
  now_ += 1s;
  r = Handle({.method = "DELETE", .path = "/api/v1/cameras/door/trigger", .headers = {Bearer(admin_)}});
  EXPECT_EQ(r.status, 204);
  rows = *store_->EventsBetween(Context(), "door", now_ - 1h, now_ + 1h);
  // Without a kind the request stops what is still running; the clock has moved 1 s on, so this
  // end differs from that of the person event.
  EXPECT_EQ(rows[0].End, now_);
  // Stopping on an unknown camera succeeds for an admin, whereas starting there answers 404.
  EXPECT_EQ(Handle({.method = "DELETE", .path = "/api/v1/cameras/nope/trigger", .headers = {Bearer(admin_)}}).status,
            204);
  EXPECT_EQ(
      Handle({.method = "DELETE", .path = "/api/v1/cameras/door/trigger?kind=cat", .headers = {Bearer(admin_)}}).status,
      400);
}

TEST_F(EventsApiTest, TriggerAccess) {
  auto viewer = Token(AddUserFor("eve", "viewer", {"yard"}), "session");
  auto r = Handle({.method = "POST", .path = "/api/v1/cameras/door/trigger", .headers = {Bearer(viewer)}});
  // A camera outside the viewer's list gets the same answer as one that doesn't exist, so the
  // reply doesn't reveal it.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "camera not found");
  srv_.Events = nullptr;
  Serve();
  // Uses "yard", which the viewer may see, so the request gets past the camera check to the
  // missing manager.
  r = Handle({.method = "POST", .path = "/api/v1/cameras/yard/trigger", .headers = {Bearer(viewer)}});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.error(), "triggers are not available");
}

}  // namespace
}  // namespace orvane::api
