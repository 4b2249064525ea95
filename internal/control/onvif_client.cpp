/*
 * Sends SOAP requests to an ONVIF camera and turns the answers into XML nodes or errors. Start has
 * to run before other calls: it reads the camera's clock without a login, stores the offset, then
 * logs in to learn each service's address. Call looks up that address by namespace and hands over
 * to Post, which wraps the body in an envelope, adds the login header and sorts faults from HTTP
 * errors. The offset and the address table are the state that Start leaves for later requests.
 */
#include "internal/control/onvif_client.hpp"

#include <charconv>

#include <fmt/format.h>

#include "internal/base/address.hpp"
#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/control/control.hpp"
#include "internal/control/toolkit.hpp"

namespace orvane::control {
namespace {

using namespace std::chrono_literals;

// Tells the camera that the Password element holds a digest and not the password itself.
constexpr std::string_view kPasswordDigest =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr std::string_view kBase64Binary =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

std::string HostPort(std::string_view host, int port) { return JoinHostPort(host, std::to_string(port)); }

// A date field: decimal, trimmed; missing, non-numeric or past 32 bits is 0.
std::int64_t DateField(const XmlNode& utc, std::string_view name) {
  const XmlNode* n = Descendant(utc, name);
  if (!n) return 0;
  const std::string text = n->TrimmedText();
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// Days since the epoch of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, which puts a leap day at the very end: January and February
  // belong to the year before.
  y -= m <= 2;
  // The 399 makes the division round down for negative years, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day zero to 1 January 1970. For 1 March
  // 2000, era is 5 and doe is 0, which gives 730485 - 719468 = 11017.
  return era * 146097 + doe - 719468;
}

// The camera's UTC time, out-of-range fields rolled over as calendar
// arithmetic does; none past what a Time can hold.
std::optional<std::pair<Time, std::int64_t>> CameraTime(const XmlNode& utc) {
  // Months are counted from 0 for the rollover. Month 13 of 2024 becomes 12, which adds a year and
  // gives January 2025; a missing month becomes -1 and gives December of the year before.
  std::int64_t year = DateField(utc, "Year"), month = DateField(utc, "Month") - 1;
  year += month >= 0 ? month / 12 : (month - 11) / 12;
  month = ((month % 12) + 12) % 12 + 1;
  // The day is added to the first of the month, so 32 January simply becomes 1 February.
  const std::int64_t days = DaysFromCivil(year, month, 1) + DateField(utc, "Day") - 1;
  const std::int64_t seconds = days * 86400 + DateField(utc, "Hour") * 3600 + DateField(utc, "Minute") * 60 +
                               DateField(utc, "Second");
  // The limit lies about 285 years either side of 1970. DateField's 32-bit bound keeps the sums
  // above from overflowing before this test.
  if (seconds > 9'000'000'000 || seconds < -9'000'000'000) return std::nullopt;
  // The year of the rolled-over date decides, as the caller compares it.
  const auto day = std::chrono::sys_days(std::chrono::days(seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400));
  const std::int64_t rolled_year = static_cast<int>(std::chrono::year_month_day(day).year());
  return std::pair{Time(std::chrono::seconds(seconds)), rolled_year};
}

// Recognises a refused login by the fault's wording, ignoring case, since such a fault may arrive
// with a status other than 401.
bool Authorization(std::string_view reason) {
  const std::string r = ToLower(reason);
  return r.find("not authorized") != std::string::npos || r.find("sender not") != std::string::npos;
}

}  // namespace

// Gives UTC to the whole second, with fractions dropped. Rounding down rather than towards zero
// keeps times before 1970 on the right day.
std::string FormatCreated(Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

OnvifClient::OnvifClient(std::string host, int port, std::string username, std::string password, Clock clock)
    : client_(CameraHTTPClient()),
      host_(std::move(host)),
      port_(port),
      username_(std::move(username)),
      pass_(std::move(password)),
      clock_(clock ? std::move(clock) : Clock(Now)) {}

// A service not in the table goes to the standard device address. Start's own first request relies
// on this, as no address is known yet.
std::string OnvifClient::Url(std::string_view space) const {
  if (auto it = services_.find(std::string(space)); it != services_.end()) return it->second;
  return "http://" + HostPort(host_, port_) + "/onvif/device_service";
}

// Keeps only the path and query of an announced address and puts the client's own host and port in
// front, so a camera that announces an address unreachable from here still works.
std::optional<std::string> OnvifClient::Local(std::string_view address) const {
  auto u = net::ParseURL(address);
  if (!u) return std::nullopt;
  std::string out = "http://" + HostPort(host_, port_) + u->path;
  if (u->has_query) out += "?" + u->raw_query;
  return out;
}

// The digest covers the raw nonce bytes, the creation time and the password, in that order. The
// header must carry the same nonce, in Base64, and the identical time text, or the camera computes
// another digest.
std::string OnvifClient::SecurityHeader() const {
  // A fresh nonce for every request: cameras refuse a replayed one.
  const std::string nonce = crypto::RandomBytes(16);
  const std::string created = FormatCreated(clock_() + clock_offset_);
  const std::string digest = Base64Encode(crypto::Sha1(nonce + created + pass_));
  return fmt::format(
      "<Security s:mustUnderstand=\"1\" xmlns=\"{}\"><UsernameToken><Username>{}</Username>"
      "<Password Type=\"{}\">{}</Password><Nonce EncodingType=\"{}\">{}</Nonce>"
      "<Created xmlns=\"{}\">{}</Created></UsernameToken></Security>",
      kWSSecurity, XmlEscape(username_), kPasswordDigest, digest, kBase64Binary, Base64Encode(nonce), kWSUtility,
      created);
}

// Returns the first element inside the reply's Body. Both body and more_headers go in as finished
// XML, so the caller escapes them; an empty action leaves out the addressing headers.
Result<XmlNode> OnvifClient::Post(const Context& ctx, const std::string& address, std::string_view action,
                                  std::string_view body, bool login, std::string_view more_headers) const {
  std::string header;
  if (login) header += SecurityHeader();
  if (!action.empty()) {
    header += fmt::format(
        "<Action s:mustUnderstand=\"1\" xmlns=\"{0}\">{1}</Action><To s:mustUnderstand=\"1\" xmlns=\"{0}\">{2}</To>",
        kWSAddressing, XmlEscape(action), XmlEscape(address));
  }
  header += more_headers;
  if (!header.empty()) header = "<s:Header>" + header + "</s:Header>";
  const std::string envelope = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"{}\" xmlns:tt=\"{}\">{}<s:Body>{}</s:Body>"
      "</s:Envelope>",
      kSoapEnvelope, kOnvifSchema, header, body);
  HttpReply reply;
  ORVANE_TRY(Send(ctx, *client_, "POST", address, "application/soap+xml; charset=utf-8", envelope, "", reply));
  auto root = ReadXml(reply.body);
  const XmlNode* soap_body = root ? root->Child("Body") : nullptr;
  // Without a SOAP body, a 401 still means a refused login; any other status is taken to mean that
  // this is not ONVIF.
  if (!soap_body) return Fail(reply.status == 401 ? ErrRejected : ErrNotThisProtocol);
  // Looked at before the HTTP status, because faults usually come with an error status and their
  // text says more. The fault code stands in when there is no reason text.
  if (const XmlNode* fault = soap_body->Child("Fault")) {
    const XmlNode* text = Descendant(*fault, "Text");
    std::string reason = text ? text->TrimmedText() : "";
    if (reason.empty()) {
      const XmlNode* value = Descendant(*fault, "Value");
      reason = value ? value->TrimmedText() : "";
    }
    if (reply.status == 401 || Authorization(reason)) return Fail(ErrRejected);
    // A camera's reason may be megabytes: cut like every camera text.
    return Fail(RejectedError("the camera refused: " + CutText(reason)));
  }
  if (reply.status == 401) return Fail(ErrRejected);
  // An empty Body is refused even with status 200, which also guarantees that front() below has an
  // element.
  if (reply.status < 200 || reply.status > 299 || soap_body->Children.empty())
    return Fail(RejectedError(fmt::format("the camera answered HTTP {}", reply.status)));
  // Fetched again through root because soap_body is const, and moving from it would copy the whole
  // tree.
  return std::move(root->Child("Body")->Children.front());
}

Result<XmlNode> OnvifClient::Call(const Context& ctx, std::string_view space, std::string_view body,
                                  bool login) const {
  return Post(ctx, Url(space), "", body, login);
}

// Fills replies, if given, with the raw answers so that a caller can read more from them without
// asking again.
Status OnvifClient::Start(const Context& ctx, bool with_capabilities, Replies* replies) {
  Result<XmlNode> date;
  {
    // The five seconds bind only this first request, so an unresponsive host fails early;
    // GetServices runs under the caller's context alone.
    auto [limited, cancel] = WithTimeout(ctx, 5s);
    // Sent without a login, since the digest needs the offset that this answer provides.
    date = Call(limited, kOnvifDevice, fmt::format("<GetSystemDateAndTime xmlns=\"{}\"/>", kOnvifDevice), false);
    cancel();
  }
  if (!date) return Fail(date.error());
  if (replies) replies->date = *date;
  if (const XmlNode* utc = Descendant(*date, "UTCDateTime")) {
    // A camera that never had its clock set reports 1970 or 2000: no offset then.
    if (auto t = CameraTime(*utc); t && t->second > 2000) clock_offset_ = t->first - clock_();
  }
  auto services = Call(ctx, kOnvifDevice,
                       fmt::format("<GetServices xmlns=\"{}\"><IncludeCapability>{}</IncludeCapability></GetServices>",
                                   kOnvifDevice, with_capabilities ? "true" : "false"),
                       true);
  if (!services) return Fail(services.error());
  for (const XmlNode* s : services->ChildrenNamed("Service")) {
    const XmlNode* ns = s->Child("Namespace");
    const XmlNode* addr = s->Child("XAddr");
    const std::string space = ns ? ns->TrimmedText() : "";
    if (space.empty() || !addr) continue;
    // An address that cannot be parsed is left out, so Url falls back to the device address. If a
    // namespace is listed twice, the later entry replaces the earlier.
    if (auto local = Local(addr->TrimmedText())) services_[space] = *local;
  }
  // Moved only after the loop, whose pointers lead into this reply.
  if (replies) replies->services = std::move(*services);
  return {};
}

}  // namespace orvane::control
