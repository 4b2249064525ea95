// Pull-point events of the ONVIF driver: subscribe, pull in a loop, turn each
// notification into a keyed state and emit the set of active kinds when it
// changes; every way out after subscribing unsubscribes.
#include "internal/control/onvif_events.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/scope_guard.hpp"
#include "internal/base/text.hpp"
#include "internal/control/onvif.hpp"
#include "internal/control/onvif_streams.hpp"
#include "internal/control/toolkit.hpp"

namespace orvane::control {
namespace {

using namespace std::chrono_literals;

// Takes text already lower-cased by the caller. Other words, such as "on", are no state, so a
// notification whose items hold nothing better is read as a pulse.
bool StateWord(const std::string& lower) { return lower == "true" || lower == "false" || lower == "1" || lower == "0"; }

// Separators in a row give no empty words, and the order is kept: "Vehicle, Human" gives "Vehicle"
// then "Human". The order matters because the first word with a kind wins in OnvifObjectClass.
std::vector<std::string> Words(std::string_view value) {
  std::vector<std::string> out;
  std::string word;
  for (char ch : value) {
    if (ch == ',' || ch == ' ' || ch == '|' || ch == '\t' || ch == '\n' || ch == '\r') {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string holds an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
    } else {
      word += ch;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Motion counts as no class, so an item such as ObjectType="Motion" neither replaces the kind
// found in the topic nor adds "|class=" to the key.
std::string Classed(std::string_view word) {
  std::string kind = KindOf(word);
  return kind == "motion" ? "" : kind;
}

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// One element written back as it came, for a camera that will compare it:
// its namespace, every attribute (namespaced ones under prefixes declared
// here), its own text and its children, every value escaped.
void EchoTo(std::string& out, const XmlNode& n, std::string_view enclosing, bool top) {
  out += '<';
  out += n.Name.Local;
  // A child in its parent's namespace inherits the declaration. A child without a namespace under
  // a parent that has one gets xmlns="", which undoes the inherited default.
  if (n.Name.Space != enclosing) out.append(" xmlns=\"").append(XmlEscape(n.Name.Space)).append("\"");
  if (top) {
    out.append(" xmlns:wsa5=\"").append(kWSAddressing).append("\" wsa5:IsReferenceParameter=\"true\"");
  }
  int prefixes = 0;
  for (const XmlAttr& a : n.Attrs) {
    const XmlName& name = a.Name;
    if (name.Space == "xmlns" || (name.Space.empty() && name.Local == "xmlns")) continue;  // declarations: ours instead
    // The marker was already written above, and the same attribute twice in one tag would not be
    // well-formed XML.
    if (top && name.Space == kWSAddressing && name.Local == "IsReferenceParameter") continue;
    out += ' ';
    // The xml prefix is bound by the XML standard itself and needs no declaration.
    if (name.Space == kXmlNamespace || name.Space == "xml") {
      out += "xml:";
    } else if (!name.Space.empty()) {
      // A default namespace does not cover attributes, so each namespaced one gets a prefix
      // declared in the same tag. Numbering restarts at p1 in each element, where the inner
      // declaration hides the outer one.
      const std::string prefix = fmt::format("p{}", ++prefixes);
      out.append("xmlns:").append(prefix).append("=\"").append(XmlEscape(name.Space)).append("\" ");
      out.append(prefix).append(":");
    }
    out.append(name.Local).append("=\"").append(XmlEscape(a.Value)).append("\"");
  }
  out += '>';
  out += XmlEscape(n.Text);
  for (const XmlNode& c : n.Children) EchoTo(out, c, n.Name.Space, false);
  out.append("</").append(n.Name.Local).append(">");
}

// Whether the path holds "Preview_<digits>_" in any letter case.
bool HasChannel(std::string_view path) {
  const std::string lower = ToLower(path);
  // The search goes on after a match without digits, so "/preview_x/Preview_02_main" is still
  // recognised by its second match.
  for (std::size_t pos = lower.find("preview_"); pos != std::string::npos; pos = lower.find("preview_", pos + 1)) {
    std::size_t i = pos + 8;
    const std::size_t start = i;
    while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9') ++i;
    if (i > start && i < lower.size() && lower[i] == '_') return true;
  }
  return false;
}

}  // namespace

// Items are tried before the Class element, and the first word that gives a kind ends the search:
// "Vehicle,Human" is a vehicle. Item names count when they contain "class" or are exactly
// "objecttype" or "type", in any letter case.
std::string OnvifObjectClass(const std::vector<const XmlNode*>& items, const XmlNode& data) {
  for (const XmlNode* item : items) {
    const std::string name = ToLower(item->Attr("Name"));
    if (name.find("class") == std::string::npos && name != "objecttype" && name != "type") continue;
    for (const auto& word : Words(item->Attr("Value")))
      if (auto kind = Classed(word); !kind.empty()) return kind;
  }
  // Two shapes are read: a Type directly under Class, or a ClassCandidate with a Type inside it.
  // Document order decides between several candidates.
  if (const XmlNode* cls = Descendant(data, "Class")) {
    for (const XmlNode& c : cls->Children) {
      std::string word;
      if (c.Name.Local == "Type") word = c.TrimmedText();
      else if (c.Name.Local == "ClassCandidate") word = c.Child("Type") ? c.Child("Type")->TrimmedText() : "";
      else continue;
      if (auto kind = Classed(word); !kind.empty()) return kind;
    }
  }
  return "";
}

std::optional<OnvifNotification> ReadOnvifNotification(const XmlNode& notification, const OnvifSourceFilter& filter) {
  OnvifNotification out;
  const XmlNode* topic = notification.Child("Topic");
  std::string key = topic ? topic->TrimmedText() : "";
  // Drops the namespace prefix, which each camera may choose for itself: "tns1:RuleEngine/X"
  // becomes "RuleEngine/X".
  if (auto colon = key.rfind(':'); colon != std::string::npos) key.erase(0, colon + 1);
  std::string kind;
  // The topic is split at its slashes and the last part with a kind wins, so the more specific end
  // of the path outranks its beginning.
  for (const auto& part : [&] {
         std::vector<std::string> parts;
         std::size_t start = 0;
         for (std::size_t slash; (slash = key.find('/', start)) != std::string::npos; start = slash + 1)
           parts.push_back(key.substr(start, slash - start));
         parts.push_back(key.substr(start));
         return parts;
       }())
    if (auto k = KindOf(part); !k.empty()) kind = k;
  const XmlNode* message = notification.Child("Message");
  if (!message) return std::nullopt;
  // The payload is normally a Message nested in the notification's own Message; without an inner
  // one the outer is read directly.
  if (const XmlNode* inner = message->Child("Message")) message = inner;
  std::vector<const XmlNode*> items;
  if (const XmlNode* source = message->Child("Source")) {
    for (const XmlNode* item : source->ChildrenNamed("SimpleItem")) {
      const std::string value = item->Attr("Value");
      // Only a value known as a token of some profile can exclude the notification. Other values,
      // such as a rule name, pass, and with an empty filter nothing is dropped.
      if (filter.known.contains(value) && !filter.wanted.contains(value)) return std::nullopt;
      // Appended piece by piece: g++ 12 warns falsely about "literal" + string in Release.
      key += '|';
      key += item->Attr("Name");
      key += '=';
      key += value;
      items.push_back(item);
    }
  }
  const XmlNode* data = message->Child("Data");
  if (!data) return std::nullopt;
  std::optional<std::string> state;
  // Data items feed the class search but stay out of the key: "true" and "false" from one source
  // must share a key, or the off could not clear the on.
  for (const XmlNode* item : data->ChildrenNamed("SimpleItem")) {
    items.push_back(item);
    const std::string name = ToLower(item->Attr("Name")), value = ToLower(item->Attr("Value"));
    // The first state word decides. Names ending in "id" are passed over because ObjectId="1"
    // would otherwise read as on.
    if (!state && !name.ends_with("id") && StateWord(value)) state = value;
  }
  // The class joins the key, so a vehicle and a person reported by one rule are held apart, and it
  // takes precedence over the topic's kind.
  if (auto cls = OnvifObjectClass(items, *data); !cls.empty()) {
    key += "|class=";
    key += cls;
    kind = cls;
  }
  // Checked only after the class, which can supply a kind where the topic has none.
  if (kind.empty()) return std::nullopt;
  out.key = std::move(key);
  out.kind = std::move(kind);
  if (!state) {
    out.active = out.pulse = true;
  } else {
    out.active = *state == "true" || *state == "1";
  }
  return out;
}

// An off for a key that is not held does nothing. A state notification on a key that was pulsing
// removes its end, so the key then stays until an off arrives.
void OnvifEventState::Apply(const OnvifNotification& n, Time now, Duration pulse) {
  if (!n.active) {
    keys_.erase(n.key);
    return;
  }
  Key& k = keys_[n.key];
  k.kind = n.kind;
  if (n.pulse) k.pulse_end = now + pulse;  // a repeated pulse extends it
  else k.pulse_end.reset();
}

// The comparison is strict, so a pulse ending exactly at `now` is still held. Keys without an end
// are left alone.
void OnvifEventState::Expire(Time now) {
  std::erase_if(keys_, [&](const auto& entry) { return entry.second.pulse_end && *entry.second.pulse_end < now; });
}

// Keys of the same kind merge here, so a kind stays set until its last key is gone.
Detection OnvifEventState::Current() const {
  Detection d;
  for (const auto& [key, k] : keys_) d.kinds[k.kind] = true;
  return d;
}

// Filtering is best effort: a missing media service, a failed call or an undecided source all
// return an empty filter as success, and then every source's events count.
Result<OnvifSourceFilter> OnvifDriver::EventSources(const Context& ctx) const {
  OnvifSourceFilter none;
  if (!c_->Has(kOnvifMedia)) return none;
  auto reply = c_->Call(ctx, kOnvifMedia, fmt::format("<GetProfiles xmlns=\"{}\"/>", kOnvifMedia), true);
  if (!reply) return none;
  struct Profile {
    std::string token, source;
    std::vector<std::string> tokens;
  };
  std::vector<Profile> profiles;
  std::vector<std::string> sources;
  for (const XmlNode* p : reply->ChildrenNamed("Profiles")) {
    Profile profile{.token = p->Attr("token")};
    if (const XmlNode* vsc = p->Child("VideoSourceConfiguration")) {
      profile.source = vsc->Child("SourceToken") ? vsc->Child("SourceToken")->TrimmedText() : "";
      profile.tokens = {vsc->Attr("token"), profile.source};
    }
    if (const XmlNode* vac = p->Child("VideoAnalyticsConfiguration")) profile.tokens.push_back(vac->Attr("token"));
    // Sources are listed once, in order of first appearance, because the channel number below
    // indexes this list.
    if (!profile.source.empty() && std::find(sources.begin(), sources.end(), profile.source) == sources.end())
      sources.push_back(profile.source);
    profiles.push_back(std::move(profile));
  }
  // With one source or none there is nothing to tell apart, so the stream addresses are not looked
  // up.
  if (sources.size() <= 1) return none;
  std::string chosen;
  for (const Profile& p : profiles) {
    if (p.source.empty()) continue;
    const std::string path = OnvifStreamURI(ctx, *c_, false, p.token);
    // The empty check matters because a configured stream path may be empty too, and would then
    // match a profile whose path was not found.
    if (!path.empty() && (path == stream_paths[0] || path == stream_paths[1])) {
      chosen = p.source;
      break;
    }
  }
  // No profile matched, so the channel in the path picks the source by position: "Preview_02_"
  // takes the second. A number beyond the list leaves the filter empty.
  if (chosen.empty() && HasChannel(stream_paths[0])) {
    const auto index = static_cast<std::size_t>(ChannelOf(stream_paths[0]));
    if (index < sources.size()) chosen = sources[index];
  }
  if (chosen.empty()) return none;
  OnvifSourceFilter out;
  // `known` collects the tokens of all profiles and `wanted` those on the chosen source, so
  // `wanted` is a subset of `known`.
  for (const Profile& p : profiles) {
    for (const auto& t : p.tokens) {
      if (t.empty()) continue;
      out.known.insert(t);
      if (p.source == chosen) out.wanted.insert(t);
    }
  }
  return out;
}

Result<std::string> OnvifReferenceHeaders(const XmlNode& subscription) {
  const XmlNode* params = Descendant(subscription, "ReferenceParameters");
  std::string out;
  if (params == nullptr) return out;
  for (const XmlNode& p : params->Children) {
    EchoTo(out, p, "", true);
    // The size counts markup and escapes as well as text, and is checked after each element.
    // Exactly the limit still passes.
    if (out.size() > kMaxOnvifReferenceBytes)
      return Fail(RejectedError(fmt::format("the camera's event subscription needs more than {} bytes of reference "
                                            "parameters",
                                            kMaxOnvifReferenceBytes)));
  }
  return out;
}

// Runs until the context ends or a request fails; the loop has no successful return.
Status OnvifDriver::WatchEvents(const Context& ctx, const EmitFunc& emit) {
  if (!c_->Has(kOnvifEvents)) return Fail(ErrUnsupported);
  const EventTiming& timing = event_timing;
  const std::string events(kOnvifEvents), notification(kWSNotification), actions(kWSNotificationActions);
  ORVANE_TRY_ASSIGN(XmlNode sub,
                    c_->Post(ctx, c_->Url(kOnvifEvents), events + "/EventPortType/CreatePullPointSubscriptionRequest",
                             fmt::format("<CreatePullPointSubscription xmlns=\"{}\"><InitialTerminationTime>PT60S"
                                         "</InitialTerminationTime></CreatePullPointSubscription>",
                                         events),
                             true));
  const XmlNode* address_node = Descendant(sub, "Address");
  const std::string announced = address_node ? address_node->TrimmedText() : "";
  auto parsed = net::ParseURL(announced);
  if (!parsed || parsed->path.empty()) return Fail(RejectedError("the camera's event subscription has no address"));
  // Local gives none for an address that does not parse, so it is dereferenced only after ParseURL
  // has accepted the same text.
  const std::string address = *c_->Local(announced);
  // WS-Addressing: a camera that names its pull point by reference
  // parameters finds it only by those, sent back as headers on every
  // message to it.
  ORVANE_TRY_ASSIGN(const std::string refs, OnvifReferenceHeaders(sub));

  // Every way out from here unsubscribes, under its own 3 s: the caller's
  // context may be the reason we leave.
  ScopeGuard unsubscribe([&] {
    auto [limited, cancel] = WithTimeout(Background(), 3s);
    (void)c_->Post(limited, address, actions + "/SubscriptionManager/UnsubscribeRequest",
                   fmt::format("<Unsubscribe xmlns=\"{}\"/>", notification), true, refs);
    cancel();
  });
  ORVANE_TRY_ASSIGN(const OnvifSourceFilter filter, EventSources(ctx));

  OnvifEventState state;
  // Starts empty so that the first pull emits even when nothing is active, giving the receiver a
  // starting state.
  std::optional<Detection> last;
  Time renewed = timing.clock();
  for (;;) {
    // Renewal is only considered between pulls, so renew_after must leave room within the 60 s
    // term for a pull that the camera holds for 5 s.
    if (timing.clock() - renewed > timing.renew_after) {
      ORVANE_TRY(c_->Post(ctx, address, actions + "/SubscriptionManager/RenewRequest",
                          fmt::format("<Renew xmlns=\"{}\"><TerminationTime>PT60S</TerminationTime></Renew>", notification),
                          true, refs));
      renewed = timing.clock();
    }
    // Pacing measures real elapsed time, so it uses the steady clock and not the replaceable
    // timing clock.
    const auto pull_start = std::chrono::steady_clock::now();
    auto reply = c_->Post(ctx, address, events + "/PullPointSubscription/PullMessagesRequest",
                          fmt::format("<PullMessages xmlns=\"{}\"><Timeout>PT5S</Timeout><MessageLimit>32</MessageLimit>"
                                      "</PullMessages>",
                                      events),
                          true, refs);
    // Tested before the reply, because a cancelled pull also comes back as a failed request and
    // the caller should see the context's error.
    if (ctx.Done()) return ctx.Err();
    if (!reply) return Fail(reply.error());
    // Read after the pull, which may have been held for seconds; the whole batch shares this time.
    const Time now = timing.clock();
    const auto messages = reply->ChildrenNamed("NotificationMessage");
    for (const XmlNode* m : messages)
      if (auto n = ReadOnvifNotification(*m, filter)) state.Apply(*n, now, timing.pulse);
    // Expiring after the batch lets a repeated pulse be extended before its old end is checked. It
    // also runs on an empty pull, which is how a pulse ends without further messages.
    state.Expire(now);
    Detection d = state.Current();
    // The comparison comes after the whole batch, so an on and its off in the same reply emit
    // nothing.
    if (!last || !(*last == d)) {
      emit("onvif", d);
      last = std::move(d);
    }
    // A camera that ignores the pull's Timeout answers at once: pace it.
    const auto took = std::chrono::steady_clock::now() - pull_start;
    // Only empty replies are paced, so a backlog is drained at full speed. With a min_pull of 1 s,
    // an empty answer after 50 ms waits another 950 ms; Wait returns false when the context ends
    // first.
    if (messages.empty() && took < timing.min_pull && !ctx.Wait(timing.min_pull - took)) return ctx.Err();
  }
}

}  // namespace orvane::control
