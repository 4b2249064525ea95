/*
 * Checks the event feed at two levels. The pure parts, which read a notification, hold the keys
 * and echo reference parameters, get XML or values built in the test and need no camera. The rest
 * opens a driver against a scripted FakeCamera on the loopback address, mostly running WatchEvents
 * on a second thread while the test reads the camera's log lines and waits for emissions. Those
 * tests cancel the context and join the watcher before they read its result, since that plain
 * variable is written by the other thread.
 */
#include "internal/control/onvif_events.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/control/fake_camera_testing.hpp"
#include "internal/control/onvif.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::control {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeCamera;
using Items = std::vector<std::pair<std::string, std::string>>;

// Values go into the XML as given, without escaping, so callers must pass text that is already
// valid there. The wsnt, tt and tns1 prefixes are left for the surrounding document to declare.
std::string Note(const std::string& topic, const Items& source, const Items& data) {
  std::string out = "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"x\">" + topic +
                    "</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"2024-01-01T00:00:00Z\"><tt:Source>";
  for (const auto& [n, v] : source) out += "<tt:SimpleItem Name=\"" + n + "\" Value=\"" + v + "\"/>";
  out += "</tt:Source><tt:Data>";
  for (const auto& [n, v] : data) out += "<tt:SimpleItem Name=\"" + n + "\" Value=\"" + v + "\"/>";
  return out + "</tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>";
}

// The wrapper element declares the prefixes that Note uses; the notification is its first child.
std::optional<OnvifNotification> Read(const std::string& note, const OnvifSourceFilter& filter = {}) {
  auto root = ReadXml("<r xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
                      "xmlns:tns1=\"http://www.onvif.org/ver10/topics\">" + note + "</r>");
  EXPECT_TRUE(root) << note;
  return ReadOnvifNotification(root->Children.at(0), filter);
}

const char* kMotion = "tns1:RuleEngine/CellMotionDetector/Motion";

// Each case goes through ReadOnvifNotification with an empty filter, so only the topic, state and
// class rules are at work.
TEST(OnvifNotification, ReadsKeyKindAndState) {
  struct Case {
    const char* name;
    std::string note;
    std::optional<OnvifNotification> want;
  };
  // In the id case ObjectId="1" would be a valid state word but its name ends in "id", so State
  // decides. In the vehicle case the topic has no kind and ClassTypes supplies it, with
  // IsInside="1" as the state. Count="7" is no state word, which makes that notification a pulse.
  const Case cases[] = {
      {"motion on", Note(kMotion, {{"VideoSourceConfigurationToken", "vsc0"}}, {{"IsMotion", "true"}}),
       OnvifNotification{"RuleEngine/CellMotionDetector/Motion|VideoSourceConfigurationToken=vsc0", "motion", true, false}},
      {"motion off", Note(kMotion, {}, {{"IsMotion", "false"}}),
       OnvifNotification{"RuleEngine/CellMotionDetector/Motion", "motion", false, false}},
      {"an id item is passed over", Note("tns1:RuleEngine/PeopleDetector/People", {}, {{"ObjectId", "1"}, {"State", "true"}}),
       OnvifNotification{"RuleEngine/PeopleDetector/People", "person", true, false}},
      {"Vehicle,Human is a vehicle", Note("tns1:RuleEngine/MyRuleDetector/ObjectDetect", {{"Rule", "r1"}},
                                          {{"ClassTypes", "Vehicle,Human"}, {"IsInside", "1"}}),
       OnvifNotification{"RuleEngine/MyRuleDetector/ObjectDetect|Rule=r1|class=vehicle", "vehicle", true, false}},
      {"an ObjectType of Motion keeps the topic kind", Note(kMotion, {}, {{"ObjectType", "Motion"}, {"State", "0"}}),
       OnvifNotification{"RuleEngine/CellMotionDetector/Motion", "motion", false, false}},
      {"no state item is a pulse", Note("tns1:RuleEngine/LineDetector/Crossed/Motion", {}, {{"Count", "7"}}),
       OnvifNotification{"RuleEngine/LineDetector/Crossed/Motion", "motion", true, true}},
      {"no kind does not count", Note("tns1:Device/Trigger/DigitalInput", {}, {{"LogicalState", "true"}}), std::nullopt},
      {"no message does not count", "<wsnt:NotificationMessage><wsnt:Topic>x/Motion</wsnt:Topic></wsnt:NotificationMessage>",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Read(c.note);
    // Stops here when one side is none and the other is not, so the field checks below can
    // dereference both.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->key, c.want->key);
    EXPECT_EQ(got->kind, c.want->kind);
    EXPECT_EQ(got->active, c.want->active);
    EXPECT_EQ(got->pulse, c.want->pulse);
  }
  // Another video source's tokens drop the notification; tokens no profile has pass.
  const OnvifSourceFilter filter{.wanted = {"vsc1", "vs1"}, .known = {"vsc0", "vs0", "vsc1", "vs1"}};
  // "vs0" is known but not wanted, so the notification is dropped although its state and kind are
  // fine.
  EXPECT_FALSE(Read(Note(kMotion, {{"Source", "vs0"}}, {{"IsMotion", "true"}}), filter));
  EXPECT_TRUE(Read(Note(kMotion, {{"Source", "vs1"}}, {{"IsMotion", "true"}}), filter));
  // "other" is no profile's token, so it says nothing about the video source and passes.
  EXPECT_TRUE(Read(Note(kMotion, {{"Rule", "other"}}, {{"IsMotion", "true"}}), filter));
}

// Every call gets its time as an argument, so the test runs without waiting.
TEST(OnvifEventState, PulsesExpireAndObjectIdsDoNotPileUp) {
  OnvifEventState state;
  const Time t0 = Time(std::chrono::seconds(1000));
  state.Apply({"a", "motion", true, false}, t0, 10s);
  state.Apply({"b", "motion", true, false}, t0, 10s);
  // Switches off only key "a"; "b" has the same kind under another key.
  state.Apply({"a", "motion", false, false}, t0, 10s);
  EXPECT_EQ(state.Current().Kinds(), (std::vector<std::string>{"motion"}));  // b still holds it
  state.Apply({"p", "person", true, true}, t0, 10s);
  state.Apply({"p", "person", true, true}, t0 + 5s, 10s);  // extends
  // The second pulse moved the end from t0+10 s to t0+15 s, so the person is still held at t0+12 s
  // and gone at t0+16 s.
  state.Expire(t0 + 12s);
  EXPECT_EQ(state.Current().Kinds(), (std::vector<std::string>{"person", "motion"}));
  state.Expire(t0 + 16s);
  EXPECT_EQ(state.Current().Kinds(), (std::vector<std::string>{"motion"}));
  // Each id leaves an on that is switched off again and a pulse that ends at t0+30 s. Expiring at
  // t0+31 s must therefore remove all 10000 pulses, while "b", which has no end, stays.
  for (int id = 0; id < 10000; ++id) {
    const std::string key = fmt::format("ObjectDetect|ObjectId={}", id);
    state.Apply({key, "vehicle", true, false}, t0, 10s);
    state.Apply({key, "vehicle", false, false}, t0, 10s);
    state.Apply({key + "|pulse", "vehicle", true, true}, t0 + 20s, 10s);
  }
  state.Expire(t0 + 31s);
  EXPECT_EQ(state.keys(), 1u);  // only "b"
}

// The user name and password match the ones the tests pass to OpenONVIF.
json Script(json onvif) {
  return json{{"device", "onvif"}, {"username", "admin"}, {"password", "pw"}, {"onvif", std::move(onvif)}};
}

// The emit callback runs on the watcher thread while the test polls size(), so the mutex guards
// the list on both sides.
struct Emissions {
  std::mutex mu;
  std::vector<std::vector<std::string>> list;
  // The callback holds a pointer to this object, which must outlive the watcher; the tests declare
  // it before the thread for that reason.
  EmitFunc Func() {
    return [this](const std::string& source, const Detection& d) {
      EXPECT_EQ(source, "onvif");
      std::lock_guard lock(mu);
      list.push_back(d.Kinds());
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return list.size();
  }
};

TEST(OnvifEvents, EmitsChangesAndUnsubscribesWhenCancelledMidPull) {
  // Four batches: nothing, on, on again, off. The repeated on changes no kind, so only three
  // emissions are expected.
  FakeCamera cam(Script({{"notifications",
                          json{json::array(),
                               {Note(kMotion, {}, {{"IsMotion", "true"}})},
                               {Note(kMotion, {}, {{"IsMotion", "true"}})},
                               {Note(kMotion, {}, {{"IsMotion", "false"}})}}}}));
  auto d = OpenONVIF(Background(), "127.0.0.1", cam.port(), "admin", "pw");
  ASSERT_TRUE(d);
  auto [ctx, cancel] = WithCancel(Background());
  Emissions emitted;
  Status result;
  // Lets the test put a 5 s limit on the shutdown before it joins, since a join alone would block
  // for as long as the watcher runs.
  std::atomic<bool> done{false};
  std::jthread watcher([&, ctx = ctx] {
    result = (*d)->WatchEvents(ctx, emitted.Func());
    done = true;
  });
  EXPECT_NE(cam.Line("onvif CreatePullPointSubscription "), "");
  // The third emission comes from the fourth batch, so all the scripted notifications have been
  // applied by now.
  ASSERT_TRUE(orvane::testing::WaitUntil([&] { return emitted.size() == 3; }, 20s));
  // The fourth pull finds nothing and is held by the camera: cancel it there.
  EXPECT_NE(cam.Line("onvif PullMessages "), "");
  EXPECT_NE(cam.Line("onvif PullMessages "), "");
  EXPECT_NE(cam.Line("onvif PullMessages "), "");
  EXPECT_NE(cam.Line("onvif PullMessages "), "");
  // Four pulls fetched the batches; this fifth line belongs to the pull that is open when cancel
  // is called.
  EXPECT_NE(cam.Line("onvif PullMessages "), "");
  cancel();
  ASSERT_TRUE(orvane::testing::WaitUntil([&] { return done.load(); }, 5s));
  watcher.join();
  ASSERT_FALSE(result);
  // The interrupted pull must surface as the cancellation and not as a connection error, which
  // depends on WatchEvents testing the context before the reply.
  EXPECT_TRUE(Is(result.error(), ErrCanceled)) << result.error().what();
  // The caller's context is already cancelled here, so this request can only go out under the
  // timeout that the scope guard makes for itself.
  EXPECT_NE(cam.Line("onvif Unsubscribe "), "");
  std::lock_guard lock(emitted.mu);
  // The leading empty set is the starting state, emitted after the first pull although nothing was
  // active.
  EXPECT_EQ(emitted.list, (std::vector<std::vector<std::string>>{{}, {"motion"}, {}}));
}

TEST(OnvifEvents, PacesACameraIgnoringTimeoutRenewsAndExpiresPulses) {
  FakeCamera cam(Script({{"ignore_timeout", true},
                         {"notifications", json{{Note("tns1:RuleEngine/Tamper/Motion", {}, {{"Count", "7"}})}}}}));
  // Atomic because the test thread changes it while the watcher reads it through the injected
  // clock.
  std::atomic<std::int64_t> skew_s{0};
  auto d = OpenONVIF(Background(), "127.0.0.1", cam.port(), "admin", "pw");
  ASSERT_TRUE(d);
  (*d)->event_timing.clock = [&] { return Now() + std::chrono::seconds(skew_s.load()); };
  auto [ctx, cancel] = WithCancel(Background());
  Emissions emitted;
  Status result;
  std::jthread watcher([&, ctx = ctx] { result = (*d)->WatchEvents(ctx, emitted.Func()); });
  ASSERT_TRUE(orvane::testing::WaitUntil([&] { return emitted.size() == 1; }, 10s));  // the pulse
  // Empty pulls answered at once come about a second apart.
  EXPECT_NE(cam.Line("onvif PullMessages "), "");
  EXPECT_NE(cam.Line("onvif PullMessages "), "");
  // The first pull carries the pulse and is followed at once by the second. Timing starts after
  // those two, so the next two lines each lie behind a full pause: about 2 s, with 100 ms of
  // slack.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(cam.Line("onvif PullMessages "), "");
  EXPECT_NE(cam.Line("onvif PullMessages "), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  skew_s = 31;  // past the renewal time and past the pulse
  // Renewal and pulse expiry both read the injected clock, so moving it forward triggers them
  // without a real half-minute wait. Pacing uses the steady clock and is not disturbed.
  EXPECT_NE(cam.Line("onvif Renew "), "");
  // The second emission is the empty set: no off message was scripted, so only expiry can have
  // removed the pulse.
  EXPECT_TRUE(orvane::testing::WaitUntil([&] { return emitted.size() == 2; }, 10s));
  cancel();
  watcher.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled)) << result.error().what();
  EXPECT_NE(cam.Line("onvif Unsubscribe "), "");
  std::lock_guard lock(emitted.mu);
  EXPECT_EQ(emitted.list, (std::vector<std::vector<std::string>>{{"motion"}, {}}));
}

TEST(OnvifEvents, EchoesTheSubscriptionsReferenceParameters) {
  // An id under a prefix of its own with a namespaced attribute, and a text
  // that must be escaped on its way back.
  const std::string refs =
      "<dom0:SubscriptionId xmlns:dom0=\"http://example.com/ev\" dom0:kind=\"pull\">61</dom0:SubscriptionId>"
      "<Ref xmlns=\"http://example.com/r\">a&amp;b&lt;c</Ref>";
  // With the timeout ignored the pulls keep returning, so the loop comes round to a renewal
  // quickly.
  FakeCamera cam(Script({{"reference_parameters", refs},
                         {"ignore_timeout", true},
                         {"notifications", json{{Note(kMotion, {}, {{"IsMotion", "true"}})}}}}));
  auto d = OpenONVIF(Background(), "127.0.0.1", cam.port(), "admin", "pw");
  ASSERT_TRUE(d);
  (*d)->event_timing.renew_after = 0s;  // every pass renews too
  auto [ctx, cancel] = WithCancel(Background());
  Emissions emitted;
  Status result;
  std::jthread watcher([&, ctx = ctx] { result = (*d)->WatchEvents(ctx, emitted.Func()); });
  // Pull, renew and unsubscribe each pass the reference headers in a call of their own, so each of
  // the three is checked separately.
  EXPECT_EQ(cam.Line("onvif-reference PullMessages "), "held");
  ASSERT_TRUE(orvane::testing::WaitUntil([&] { return emitted.size() == 1; }, 20s));
  EXPECT_EQ(cam.Line("onvif-reference Renew "), "held");
  cancel();
  watcher.join();
  EXPECT_TRUE(Is(result.error(), ErrCanceled)) << result.error().what();
  EXPECT_EQ(cam.Line("onvif-reference Unsubscribe "), "held");
  std::lock_guard lock(emitted.mu);
  // One emission is enough: the empty pulls that follow do not clear a state that was reported as
  // on.
  EXPECT_EQ(emitted.list, (std::vector<std::vector<std::string>>{{"motion"}}));
}

TEST(OnvifEvents, ReferenceParametersAreBounded) {
  // Puts the given XML inside a subscription's ReferenceParameters, next to an Address as a camera
  // would send it.
  const auto subscription = [](const std::string& inside) {
    auto root = ReadXml("<S xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\"><wsa5:Address>http://c/s</wsa5:Address>"
                        "<wsa5:ReferenceParameters>" + inside + "</wsa5:ReferenceParameters></S>");
    EXPECT_TRUE(root);
    return *root;
  };
  // A subscription without reference parameters is a success with empty text, not an error.
  auto none = OnvifReferenceHeaders(*ReadXml("<S><Address>http://c/s</Address></S>"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  auto one = OnvifReferenceHeaders(subscription("<Id xmlns=\"urn:x\" xml:lang=\"en\">7</Id>"));
  ASSERT_TRUE(one);
  // Pins the exact output: the element's own namespace, then the addressing prefix and marker,
  // then the original attributes. xml:lang keeps its prefix and gets no declaration.
  EXPECT_EQ(*one, "<Id xmlns=\"urn:x\" xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\" "
                  "wsa5:IsReferenceParameter=\"true\" xml:lang=\"en\">7</Id>");
  // The text alone is exactly 4096 bytes, so it is the surrounding tags that push the element over
  // the limit.
  auto big = OnvifReferenceHeaders(subscription("<Id>" + std::string(kMaxOnvifReferenceBytes, 'x') + "</Id>"));
  ASSERT_FALSE(big);
  // Falls back to the plain error text, so a failure of another kind shows what it was in the test
  // output.
  EXPECT_EQ(RejectedReason(big.error()).value_or(big.error().what()),
            "the camera's event subscription needs more than 4096 bytes of reference parameters");
}

// The scripted service list has no events entry, so WatchEvents returns before it sends a
// subscription. The background context is not cancelled, so the call has to return on its own.
TEST(OnvifEvents, NoEventsServiceIsUnsupported) {
  FakeCamera cam(Script({{"services", {"device", "media"}}}), 0, false);
  auto d = OpenONVIF(Background(), "127.0.0.1", cam.port(), "admin", "pw");
  ASSERT_TRUE(d);
  EXPECT_TRUE(Is((*d)->WatchEvents(Background(), [](const std::string&, const Detection&) {}).error(), ErrUnsupported));
}

// Calls EventSources directly and needs no notifications; the configured stream path alone decides
// which tokens are wanted.
TEST(OnvifEvents, KeepsTheVideoSourceOfTheRecordedStream) {
  // Two profiles on two sources. Only the second has an analytics configuration, which gives five
  // tokens in total, three of them on vsB.
  const std::string profiles =
      "<GetProfilesResponse xmlns=\"http://www.onvif.org/ver10/media/wsdl\">"
      "<Profiles token=\"pA\"><tt:VideoSourceConfiguration token=\"vscA\"><tt:SourceToken>vsA</tt:SourceToken>"
      "</tt:VideoSourceConfiguration></Profiles>"
      "<Profiles token=\"pB\"><tt:VideoSourceConfiguration token=\"vscB\"><tt:SourceToken>vsB</tt:SourceToken>"
      "</tt:VideoSourceConfiguration><tt:VideoAnalyticsConfiguration token=\"vacB\"/></Profiles>"
      "</GetProfilesResponse>";
  struct Case {
    const char* name;
    std::string main_path;
    std::set<std::string> wanted;
  };
  // The first case matches a profile's stream path. The other two match none and fall back to the
  // channel number: 02 picks the second source, while 09 lies beyond the two and picks nothing.
  const Case cases[] = {
      {"the main URL is the second profile's", "/second", {"vscB", "vsB", "vacB"}},
      {"Preview_02_ takes the second source", "/Preview_02_main", {"vscB", "vsB", "vacB"}},
      {"Preview_09_ with two sources filters nothing", "/Preview_09_main", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only pB has a scripted stream path, so pA cannot be the match in the first case.
    FakeCamera cam(Script({{"replies", {{"GetProfiles", profiles}}}, {"stream_paths", {{"pB", "/second"}}}}), 0, false);
    auto d = OpenONVIF(Background(), "127.0.0.1", cam.port(), "admin", "pw");
    ASSERT_TRUE(d);
    (*d)->stream_paths = {c.main_path, ""};
    auto filter = (*d)->EventSources(Background());
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->wanted, c.wanted);
    // When no source is chosen `known` must be empty too: known tokens with nothing wanted would
    // drop every notification that names a source.
    EXPECT_EQ(filter->known.size(), c.wanted.empty() ? 0u : 5u);
  }
}

}  // namespace
}  // namespace orvane::control
