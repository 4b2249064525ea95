/*
 * Builds and classifies the errors that drivers return, and holds small checks and parsers for
 * targets, actions, events and stream paths. An error's class is found by searching its cause
 * chain, so wrapping it with more text does not change the class. Rejections end in one marker.
 * Connection failures keep a network or context error as their cause when they have one and end in
 * a second marker otherwise. Target::Host and WithoutQuery send URLs through the same scrubber
 * before these reach an error text.
 */
#include "internal/control/control.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/net/conn.hpp"
#include "internal/net/http_client.hpp"

namespace orvane::control {
namespace {

// Markers at the bottom of a RejectedError's and of a ConnectionError's chain.
const Error kRejectedMarker = NewError("rejected");
const Error kConnectionMarker = NewError("connection error");

// The marker must be the last link of the chain. A wrapper further up matches it as well, but
// still has a cause, and RejectedReason has to step past it.
bool IsLeaf(const Error* e, const Error& marker) { return e != nullptr && e->cause() == nullptr && Is(*e, marker); }

bool NetworkLevel(const Error& err) {
  return Is(err, net::ErrNetwork) || Is(err, ErrDeadlineExceeded) || Is(err, ErrCanceled);
}

// Cuts user information and queries from every "scheme://..." in a text.
std::string ScrubURLs(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    // The URL runs to the next quote, blank or the end.
    auto end = text.find_first_of("\"' \t\n)", sep + 3);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(pos, sep + 3 - pos));
    std::string_view rest = text.substr(sep + 3, end - sep - 3);
    // The authority ends at the first slash or question mark, so an @ in a path or query is not
    // mistaken for the end of a login.
    const auto authority_end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authority_end);
    // The last @ ends the login, so a password may hold one itself: u:p@ss@cam/x leaves cam/x.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (const auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
    out.append(rest);
    // The character that ended the URL is copied with the next piece or with the tail.
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

Error RejectedError(std::string reason) { return WrapAs(kRejectedMarker, std::move(reason)); }

// Answers with the text of the link directly above the marker, the one RejectedError made, so
// words added by later wrapping are left out.
std::optional<std::string> RejectedReason(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (IsLeaf(e->cause(), kRejectedMarker)) return e->what();
  }
  return std::nullopt;
}

Error ConnectionError(const Error& cause) {
  if (NetworkLevel(cause)) return WrapAs(cause, cause.what());
  // Here only the cause's text survives: Is finds the marker in the result, not the cause.
  return WrapAs(kConnectionMarker, cause.what());
}

bool IsConnectionError(const Error& err) { return NetworkLevel(err) || Is(err, kConnectionMarker); }

bool IsUnreachable(const Error& err) { return IsConnectionError(err); }

bool IsNoAnswer(const Error& err) {
  if (Is(err, net::ErrTimeout) || Is(err, ErrDeadlineExceeded) || Is(err, ErrCanceled)) return true;
  // A refused connection is a reply from the host, so it is ruled out before the text is searched.
  if (!Is(err, net::ErrNetwork) || Is(err, net::ErrConnectionRefused)) return false;
  // A dial's own failures carry the system's text only.
  const std::string& text = err.what();
  for (std::string_view silent : {"timed out", "no route to host", "unreachable", "host is down"})
    if (text.find(silent) != std::string::npos) return true;
  return false;
}

Error PartlyAnswered() {
  return ConnectionError(NewError("the camera did not answer every question in time"));
}

Error WithoutQuery(const Error& err) {
  if (err.what().find("://") == std::string::npos) return err;
  std::string text = ScrubURLs(err.what());
  // With nothing to cut, the error goes back as it came and its chain gets no extra link.
  if (text == err.what()) return err;
  return WrapAs(err, std::move(text));
}

Result<Target::HostPort> Target::Host() const {
  auto url = net::ParseURL(URL);
  if (!url || url->host.empty())
    return Fail(fmt::format("camera URL {} has no host", Quote(ScrubURLs(URL))));
  HostPort out{.host = url->host, .port = url->port, .path = url->path};
  if (out.port == 0) out.port = url->scheme == "rtsps" ? 322 : 554;
  return out;
}

// Direction matters for "move" alone, so a zoomIn with the direction "sideways" is accepted.
Status Action::Validate() const {
  static const char* const kDirections[] = {"up", "down", "left", "right", "upLeft", "upRight", "downLeft", "downRight"};
  if (Kind == "move") {
    for (const char* d : kDirections)
      if (Direction == d) return {};
    return Fail(fmt::format("unknown direction {}", Quote(Direction)));
  }
  if (Kind == "zoomIn" || Kind == "zoomOut" || Kind == "focusFar" || Kind == "focusNear") return {};
  return Fail(fmt::format("unknown action {}", Quote(Kind)));
}

bool IsEventKind(std::string_view kind) {
  return std::find(kEventKinds.begin(), kEventKinds.end(), kind) != kEventKinds.end();
}

std::string EventKindList() {
  std::string out;
  for (const std::string_view k : kEventKinds) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

std::vector<std::string> Detection::Kinds() const {
  std::vector<std::string> out;
  bool motion = false;
  // Walking the fixed list instead of the map gives the order and drops kinds the list does not
  // hold.
  for (const std::string_view kind : kEventKinds) {
    auto it = kinds.find(std::string(kind));
    if (it == kinds.end() || !it->second) continue;
    if (kind == "motion") motion = true;
    else out.emplace_back(kind);
  }
  if (motion) out.push_back("motion");  // last when another kind is active too, alone otherwise
  return out;
}

bool BuiltInPresetName(std::string_view name) {
  return name == "TopMost" || name == "BottomMost" || name == "LeftMost" || name == "RightMost";
}

int ChannelOf(std::string_view path) {
  // The first "Preview_<digits>_", any letter case.
  const std::string lower = ToLower(path);
  for (std::size_t pos = lower.find("preview_"); pos != std::string::npos; pos = lower.find("preview_", pos + 1)) {
    std::size_t i = pos + 8, start = i;
    while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9') ++i;
    // A match without digits and a closing underscore is passed over and the search goes on:
    // /Preview_x_main/Preview_12_sub gives 11.
    if (i == start || i >= lower.size() || lower[i] != '_') continue;
    int n = 0;
    const auto [end, ec] = std::from_chars(lower.data() + start, lower.data() + i, n);
    // A number too large for an int gives channel 0 at once; later matches are not tried.
    if (ec != std::errc()) return 0;
    // Paths count from 1 and channels from 0; Preview_00_ gives 0 as well, not -1.
    return n >= 1 ? n - 1 : 0;
  }
  return 0;
}

// A URL without a path gives "/", so an empty result means an empty URL or one that does not
// parse.
std::string StreamPath(std::string_view url) {
  if (url.empty()) return "";
  auto u = net::ParseURL(url);
  if (!u) return "";
  return u->RequestURI();
}

}  // namespace orvane::control
