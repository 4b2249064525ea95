/*
 * Drives the search for a camera's protocol with scripted openers instead of a network. A Script
 * maps "vendor:port" to a behaviour, hands out openers that record their calls, and counts closed
 * drivers through state its fake drivers share. Connect runs the openers on several threads at
 * once, so tests that depend on the order of answers hold an attempt back at a Gate and open it
 * from the `taken` hook, which fires as the race takes a result. No test sleeps to get its order.
 */
#include "internal/control/connect.hpp"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/control/control_testing.hpp"
#include "internal/net/conn.hpp"
#include "internal/testing/log_capture.hpp"

namespace orvane::control {
namespace {

using testing::FakeDriver;
using testing::Gate;

// Openers whose answer per "vendor:port" is scripted; every call is recorded.
struct Script {
  using Behaviour = std::function<Result<DriverPtr>(const Context&)>;
  // A candidate without an entry answers ErrNotThisProtocol. The race's threads read this map
  // without the lock, so fill it before calling Connect and leave it alone until Connect returns.
  std::map<std::string, Behaviour> by_candidate;
  // One object for all drivers of this script, so `closes` adds up over them, and it can still be
  // read once a driver is gone.
  std::shared_ptr<FakeDriver::Shared> shared = std::make_shared<FakeDriver::Shared>();
  std::mutex mu;
  // In the order the openers were entered. That order is fixed while a stored vendor's ports are
  // tried one after the other, but not in the race.
  std::vector<std::string> calls;
  std::map<std::string, std::string> args;  // candidate → what the opener got besides host and port

  DriverPtr Driver(std::string vendor, int port) {
    return std::make_unique<FakeDriver>(DeviceInfo{.Vendor = std::move(vendor), .Port = port}, shared);
  }
  // The lock covers only the recording. A behaviour may block at a gate, and holding the lock
  // there would stop the other attempts from getting in, including the one whose answer opens the
  // gate.
  Result<DriverPtr> Open(const Context& ctx, const std::string& vendor, int port, std::string args_text) {
    const std::string key = vendor + ":" + std::to_string(port);
    {
      std::lock_guard lock(mu);
      calls.push_back(key);
      args[key] = std::move(args_text);
    }
    auto it = by_candidate.find(key);
    if (it == by_candidate.end()) return Fail(ErrNotThisProtocol);
    return it->second(ctx);
  }
  // The openers keep a pointer to this script, so it must outlive them. Each one passes on its
  // arguments in its own order, joined by commas, for the tests to compare.
  Openers Make() {
    Openers o;
    o.onvif = [this](const Context& ctx, const std::string&, int port, const std::string& u, const std::string& p,
                     const std::string& main, const std::string& sub) {
      return Open(ctx, "onvif", port, u + "," + p + "," + main + "," + sub);
    };
    o.foscam = [this](const Context& ctx, const std::string&, int port, const std::string& u, const std::string& p) {
      return Open(ctx, "foscam", port, u + "," + p);
    };
    o.reolink = [this](const Context& ctx, const std::string&, int port, int channel, const std::string& u,
                       const std::string& p) { return Open(ctx, "reolink", port, std::to_string(channel) + "," + u + "," + p); };
    o.hikvision = [this](const Context& ctx, const std::string&, int port, const std::string& path,
                         const std::string& sub, const std::string& u, const std::string& p) {
      return Open(ctx, "hikvision", port, path + "," + sub + "," + u + "," + p);
    };
    return o;
  }
  std::size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// No vendor is stored, so Connect goes straight to the race. Port 554 adds no extra Foscam
// candidate, and the "02" in the path lets a test see the channel number being derived.
const Target kTarget{.URL = "rtsp://cam:554/h264Preview_02_main", .SubURL = "rtsp://cam/sub?x=1", .Username = "u",
                     .Password = "p"};

TEST(Connect, CandidatePorts) {
  // The URL's port comes first unless it is 554 or 322, and a repeated port keeps its first place:
  // 88, 88, 80 becomes 88, 80.
  EXPECT_EQ(DefaultPorts("foscam", 8554), (std::vector<int>{8554, 88, 80}));
  EXPECT_EQ(DefaultPorts("foscam", 554), (std::vector<int>{88, 80}));
  EXPECT_EQ(DefaultPorts("foscam", 88), (std::vector<int>{88, 80}));
  EXPECT_EQ(DefaultPorts("reolink", 554), (std::vector<int>{443, 80}));
  EXPECT_EQ(DefaultPorts("hikvision", 554), (std::vector<int>{80, 443}));
  EXPECT_EQ(DefaultPorts("onvif", 554), (std::vector<int>{80, 8000, 888, 8080, 2020}));
}

TEST(Connect, VendorNoneAndBadURLsContactNothing) {
  Script s;
  Target none = kTarget;
  none.Vendor = "none";
  auto d = Connect(Background(), none, s.Make());
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrNoProtocol));
  Target bad = kTarget;
  // A URL without a host fails before any opener is called.
  bad.URL = "rtsp:///x";
  EXPECT_FALSE(Connect(Background(), bad, s.Make()));
  EXPECT_EQ(s.Calls(), 0u);
}

TEST(Connect, HandsEachOpenerItsArguments) {
  Script s;
  auto d = Connect(Background(), kTarget, s.Make());
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrNoProtocol));
  // Read without the lock, which is fine here because Connect joins its attempts before it
  // returns.
  EXPECT_EQ(s.calls.size(), 11u);  // 2 + 2 + 2 + 5 candidates
  // The path's "02" arrives as channel 1.
  EXPECT_EQ(s.args["reolink:443"], "1,u,p");
  // Hikvision gets the sub stream's whole URL, while ONVIF below gets only its path and query.
  EXPECT_EQ(s.args["hikvision:80"], "/h264Preview_02_main,rtsp://cam/sub?x=1,u,p");
  EXPECT_EQ(s.args["onvif:2020"], "u,p,/h264Preview_02_main,/sub?x=1");
}

// "No control protocol" only when every port answered that it is none; a
// port that said nothing in time (a slow camera) makes it a camera that did
// not answer, with a known vendor or without.
TEST(Connect, NoProtocolOnlyWhenEveryPortAnswered) {
  struct Case {
    const char* name;
    const char* vendor;
    std::map<std::string, Error> failures;  // candidate → its failure; the rest: not this protocol
    bool no_protocol;
    const char* url = nullptr;  // kTarget's when null
  };
  const Error slow = WrapAs(ErrDeadlineExceeded, "GET http://cam:88/: context deadline exceeded");
  const Case cases[] = {
      {"every port not it", "", {}, true},
      {"refused everywhere", "", {{"onvif:80", WrapAs(net::ErrConnectionRefused, "dial: connection refused")}}, true},
      {"a slow Foscam", "", {{"foscam:88", slow}}, false},
      {"a slow ONVIF camera", "onvif", {{"onvif:80", WrapAs(net::ErrTimeout, "read: i/o timeout")}}, false},
      {"a dial without reply", "", {{"onvif:8000", WrapAs(net::ErrNetwork, "dial: connection timed out")}}, false},
      // The stream's own port is an RTSP server, which may well keep quiet
      // when asked in HTTP.
      {"silence on the stream's port", "", {{"foscam:8554", slow}}, true, "rtsp://cam:8554/live"},
      {"silence on the stream's port and another", "", {{"foscam:8554", slow}, {"foscam:88", slow}}, false,
       "rtsp://cam:8554/live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    for (const auto& [candidate, err] : c.failures)
      s.by_candidate[candidate] = [err](const Context&) -> Result<DriverPtr> { return Fail(err); };
    Target t = kTarget;
    t.Vendor = c.vendor;
    if (c.url) t.URL = c.url;
    auto d = Connect(Background(), t, s.Make());
    ASSERT_FALSE(d);
    EXPECT_EQ(Is(d.error(), ErrNoProtocol), c.no_protocol) << d.error().what();
    // The opposite of the check above: a silent port must leave an error that callers still
    // recognise as an unreachable camera, not merely a text about one.
    EXPECT_EQ(IsUnreachable(d.error()), !c.no_protocol) << d.error().what();
  }
}

TEST(Connect, AVendorAnswerBeatsAnEarlierONVIFAnswer) {
  Script s;
  Gate onvif_taken;
  // The hook runs on the thread that called Connect, which stores this driver before it takes
  // another result. Reolink's answer, released by the hook, is therefore always handled second.
  // ONVIF can't win in between, since reolink:80 is still a pending vendor attempt.
  s.by_candidate["onvif:80"] = [&](const Context&) -> Result<DriverPtr> { return s.Driver("onvif", 80); };
  s.by_candidate["reolink:80"] = [&](const Context& ctx) -> Result<DriverPtr> {
    onvif_taken.Wait(ctx);  // answers only once the race holds ONVIF's answer
    return s.Driver("reolink", 80);
  };
  Openers openers = s.Make();
  openers.taken = [&](const std::string& vendor, int port) {
    if (vendor == "onvif" && port == 80) onvif_taken.Open();
  };
  auto d = Connect(Background(), kTarget, openers);
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_EQ((*d)->Info().Vendor, "reolink");
  EXPECT_EQ(s.shared->closes, 1);  // the ONVIF driver
}

TEST(Connect, ONVIFEarliestListedOnceNoVendorIsPending) {
  // Both answer before the last vendor attempt fails: 8000, listed first, wins.
  {
    Script s;
    Gate both;
    std::atomic<int> taken{0};
    for (int port : {8000, 8080}) {
      s.by_candidate["onvif:" + std::to_string(port)] = [&, port](const Context&) -> Result<DriverPtr> {
        return s.Driver("onvif", port);
      };
    }
    // Keeps one of the six vendor attempts pending. When it fails, the count of pending vendors
    // drops to 0 and the drivers held are searched in candidate order, so 8000 wins over 8080
    // whichever answered first.
    s.by_candidate["hikvision:443"] = [&](const Context& ctx) -> Result<DriverPtr> {
      both.Wait(ctx);  // until the race holds both ONVIF answers
      return Fail(ErrNotThisProtocol);
    };
    Openers openers = s.Make();
    openers.taken = [&](const std::string& vendor, int port) {
      // The port test comes before the increment, so failed answers from the other ONVIF ports are
      // not counted.
      if (vendor == "onvif" && (port == 8000 || port == 8080) && ++taken == 2) both.Open();
    };
    auto d = Connect(Background(), kTarget, openers);
    ASSERT_TRUE(d) << d.error().what();
    EXPECT_EQ((*d)->Info().Port, 8000);
    EXPECT_EQ(s.shared->closes, 1);
  }
  // Neither had answered when the vendors were done: the first to answer
  // wins, and the one that answers late is closed too.
  {
    Script s;
    // Never opened: the wait ends only when Connect cancels the race's context after choosing a
    // winner. Connect joins that attempt before returning, so a wait that ignored the context
    // would hang the test.
    Gate late;
    s.by_candidate["onvif:8080"] = [&](const Context&) -> Result<DriverPtr> { return s.Driver("onvif", 8080); };
    s.by_candidate["onvif:8000"] = [&](const Context& ctx) -> Result<DriverPtr> {
      late.Wait(ctx);  // until the race is decided and cancelled
      return s.Driver("onvif", 8000);
    };
    auto d = Connect(Background(), kTarget, s.Make());
    ASSERT_TRUE(d) << d.error().what();
    EXPECT_EQ((*d)->Info().Port, 8080);
    // The driver from 8000 arrives after the decision. Connect takes it from the leftover results
    // and closes it before returning, so the count is already final here.
    EXPECT_EQ(s.shared->closes, 1);
  }
}

TEST(Connect, ARejectionBeatsNoProtocol) {
  Script s;
  // The other ten candidates answer that they are not this protocol, and the refused login must
  // win wherever it falls among them.
  s.by_candidate["hikvision:80"] = [](const Context&) -> Result<DriverPtr> { return Fail(ErrRejected); };
  auto d = Connect(Background(), kTarget, s.Make());
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrRejected));
}

TEST(Connect, StoredVendorAndPortFirstThenTheRace) {
  Script s;
  s.by_candidate["foscam:88"] = [&](const Context&) -> Result<DriverPtr> { return s.Driver("foscam", 88); };
  Target t = kTarget;
  t.Vendor = "hikvision";
  // Not one of Hikvision's usual ports, so it is tried only as the stored port. The race that
  // follows uses 80 and 443 for that vendor instead.
  t.Port = 8081;
  orvane::testing::LogCapture log;
  auto d = Connect(Background(), t, s.Make());
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->Info().Vendor, "foscam");
  EXPECT_EQ(s.calls.front(), "hikvision:8081");
  EXPECT_EQ(log.Matching("controls: cam doesn't answer as hikvision (port 8081: not this protocol); trying every protocol").size(), 1u);

  // Stored vendor without port: only its ports; success skips the race.
  Script ok;
  ok.by_candidate["reolink:80"] = [&](const Context&) -> Result<DriverPtr> { return ok.Driver("reolink", 80); };
  Target r = kTarget;
  r.Vendor = "reolink";
  ASSERT_TRUE(Connect(Background(), r, ok.Make()));
  // The exact list can be compared because a stored vendor's ports are tried in turn. Any call
  // from the race would make it longer.
  EXPECT_EQ(ok.calls, (std::vector<std::string>{"reolink:443", "reolink:80"}));
}

TEST(Connect, CheckTriesOnlyTheStoredVendor) {
  Script s;
  // The target has no vendor, so Check fails without calling an opener.
  auto st = Check(Background(), kTarget, s.Make());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNoProtocol));
  Target t = kTarget;
  t.Vendor = "hikvision";
  st = Check(Background(), t, s.Make());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "port 80: not this protocol; port 443: not this protocol");
  // When no port refused the login or stayed silent, the error is only the joined text, so the
  // identity of the single failures is gone.
  EXPECT_FALSE(Is(st.error(), ErrNotThisProtocol));
  s.by_candidate["hikvision:443"] = [&](const Context&) -> Result<DriverPtr> { return s.Driver("hikvision", 443); };
  EXPECT_TRUE(Check(Background(), t, s.Make()));
  // Check closes the driver it opened itself, as it hands none back.
  EXPECT_EQ(s.shared->closes, 1);
}

TEST(Connect, Learn) {
  struct Case {
    const char* name;
    DeviceInfo answer;
    Target stored;
    DeviceInfo want;
    bool changed;
  };
  // An answer with an empty vendor counts as nothing learned. Empty model and firmware are filled
  // from the stored target before the comparison, so an answer lacking them is no change. A
  // different port alone is one.
  const Case cases[] = {
      {"nothing answered", {}, {.Vendor = "reolink"}, {}, false},
      {"ONVIF never replaces a vendor", {"onvif", 80, "M", "1"}, {.Vendor = "foscam", .Port = 88}, {"onvif", 80, "M", "1"}, false},
      {"empty model and firmware kept", {"reolink", 443, "", ""}, {.Vendor = "reolink", .Port = 443, .Model = "RLC", .Firmware = "v3"},
       {"reolink", 443, "RLC", "v3"}, false},
      {"a new port", {"reolink", 80, "", ""}, {.Vendor = "reolink", .Port = 443}, {"reolink", 80, "", ""}, true},
      {"first learned", {"onvif", 8000, "X", "2"}, {}, {"onvif", 8000, "X", "2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDriver d(c.answer, std::make_shared<FakeDriver::Shared>());
    auto l = Learn(d, c.stored);
    EXPECT_EQ(l.changed, c.changed);
    // The row without an answer checks only the flag.
    if (!c.want.Vendor.empty()) {
      EXPECT_EQ(l.info.Vendor, c.want.Vendor);
      EXPECT_EQ(l.info.Port, c.want.Port);
      EXPECT_EQ(l.info.Model, c.want.Model);
      EXPECT_EQ(l.info.Firmware, c.want.Firmware);
    }
  }
}

}  // namespace
}  // namespace orvane::control
