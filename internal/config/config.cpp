/*
 * Turns an optional JSON file into a checked Config record. Load reads the text, warns of keys it
 * does not know, decodes the known ones over the defaults and hands the record to Validate, which
 * fills empty fields, resolves paths and checks the addresses. TopFields and TLSFields form the
 * key table that both the decoding and Keys() walk, so a new key belongs there. Nothing is kept
 * between calls, and a failing step returns an error instead of a record.
 */
#include "internal/config/config.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/address.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/text.hpp"
#include "internal/base/version.hpp"

namespace orvane::config {
namespace {

constexpr std::string_view kUpdateBase = "https://updates.orvane-nvr.com/orvane-nvr/";

// A relative path is joined to base and then made absolute, since base may itself be relative:
// Load("") passes ".". If path::Abs fails, the joined path is returned as it is.
std::string Resolve(std::string_view base, std::string_view p) {
  if (path::IsAbs(p)) return path::Clean(p);
  const std::string joined = path::Join({base, p});
  auto abs = path::Abs(joined);
  return abs ? *abs : joined;
}

// inet_pton only parses text, so a host name fails here without a name lookup. The 16 bytes fit
// the longer form, IPv6; only the verdict is used.
bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

constexpr std::string_view kTLSKey = "tls";

// The keys of the file and where each lands, named only here: Load reads
// through these with a JSON decoder, Keys lists them with a recorder, so the
// two cannot differ.
template <class Decoder>
void TopFields(Decoder& d, Config& c) {
  d.Field("data_dir", c.DataDir)
      .Field("recordings_dir", c.RecordingsDir)
      .Field("https_address", c.HTTPSAddress)
      .Field("rtsps_address", c.RTSPSAddress)
      .Field("web_setup", c.WebSetup)
      .Field("update_url", c.UpdateURL);
}
template <class Decoder>
void TLSFields(Decoder& d, TLS& t) {
  d.Field("certificate", t.Certificate).Field("key", t.Key).Field("hostnames", t.Hostnames);
}

// Takes a decoder's place and only writes down the keys it is asked for.
struct KeyRecorder {
  // Owned by the caller and must outlive the recorder; Keys lets two recorders append to one list.
  std::vector<std::string>& keys;
  std::string prefix;
  template <class T>
  KeyRecorder& Field(std::string_view key, T&) {
    keys.push_back(prefix + std::string(key));
    return *this;
  }
};

// The keys of a document that are none of Keys(), by name and in the same
// form.
std::vector<std::string> UnknownKeys(const json::Json& j) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  const std::vector<std::string> known = Keys();
  const auto add_unknown = [&](const std::string& key) {
    if (std::find(known.begin(), known.end(), key) == known.end()) out.push_back(key);
  };
  for (const auto& [key, value] : j.items()) {
    // "tls" itself is not in Keys(), which lists only its inner keys, so it is matched apart.
    // {"tls": {"cert": "x"}} is reported as "tls.cert"; a "tls" that is no object adds nothing
    // here.
    if (key != kTLSKey) {
      add_unknown(key);
    } else if (value.is_object()) {
      for (const auto& [inner, ignored] : value.items()) add_unknown(std::string(kTLSKey) + "." + inner);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  // Only gives the field functions something to bind to; the recorder ignores the values.
  Config c;
  KeyRecorder top{keys, ""};
  TopFields(top, c);
  KeyRecorder tls{keys, std::string(kTLSKey) + "."};
  TLSFields(tls, c.TLS);
  return keys;
}

std::string DefaultUpdateURL() {
  return fmt::format("{}latest-{}-{}.bin", kUpdateBase, BuildOS(), BuildArch());
}

// std::stoi runs last and sees one to five digits, so it cannot throw: "99999" converts and fails
// the range check, while "+80" already stops at the digit test.
Status CheckAddress(std::string_view address) {
  ORVANE_TRY_ASSIGN(HostPort hp, SplitHostPort(address));
  if (!hp.host.empty() && hp.host != "localhost" && !IsIP(hp.host)) {
    return Fail(fmt::format("host {} is not an IP address", Quote(hp.host)));
  }
  // Digits only: no sign, no space; at most five of them before the range check.
  if (!IsDecimal(hp.port) || hp.port.size() > 5 || std::stoi(hp.port) > 65535) {
    return Fail(fmt::format("invalid port {}", Quote(hp.port)));
  }
  return {};
}

bool SamePort(std::string_view a, std::string_view b) {
  auto port = [](std::string_view addr) {
    auto hp = SplitHostPort(addr);
    return hp ? hp->port : std::string();
  };
  const std::string pa = port(a);
  return pa == port(b) && pa != "0";
}

// Meant to run once per record: a second run would see the "" left by "off" as unset and fill in
// the default address again.
Status Config::Validate(std::string_view base) {
  if (DataDir.empty()) DataDir = "data";
  if (HTTPSAddress.empty()) HTTPSAddress = ":8443";
  if (RTSPSAddress.empty()) RTSPSAddress = ":8322";
  if (UpdateURL.empty()) {
    UpdateURL = DefaultUpdateURL();
  } else if (UpdateURL == "off") {
    UpdateURL.clear();
  }
  DataDir = Resolve(base, DataDir);
  if (!RecordingsDir.empty()) {
    RecordingsDir = Resolve(base, RecordingsDir);
  } else {
    // Needs DataDir already resolved: with base "/base" and nothing set, this gives
    // "/base/data/recordings".
    RecordingsDir = path::Join({DataDir, "recordings"});
    RecordingsDirDefault = true;
  }
  // The two tests differ exactly when one path is given without the other.
  if (TLS.Certificate.empty() != TLS.Key.empty()) {
    return Fail("tls: set both certificate and key, or neither to generate one");
  }
  if (!TLS.Certificate.empty()) {
    TLS.Certificate = Resolve(base, TLS.Certificate);
    TLS.Key = Resolve(base, TLS.Key);
  }
  if (auto s = CheckAddress(HTTPSAddress); !s) return Fail(s.error(), "https_address");
  if (auto s = CheckAddress(RTSPSAddress); !s) return Fail(s.error(), "rtsps_address");
  if (SamePort(HTTPSAddress, RTSPSAddress)) return Fail("https_address and rtsps_address use the same port");
  return {};
}

Result<Config> Load(const std::string& p) {
  Config c;
  if (p.empty()) {
    ORVANE_TRY(c.Validate("."));
    return c;
  }
  ORVANE_TRY_ASSIGN(std::string text, ReadFile(p));
  auto decode = [&]() -> Status {
    ORVANE_TRY_ASSIGN(json::Json j, json::Parse(text));
    // Ignored, as an older or newer program's keys must not stop a start;
    // but a misspelt key would otherwise leave its default in force unseen.
    if (const auto unknown = UnknownKeys(j); !unknown.empty()) {
      std::vector<std::string> quoted;
      for (const auto& k : unknown) quoted.push_back(Quote(k));
      Log("warning: {}: unknown {} {} ignored", p, unknown.size() == 1 ? "key" : "keys", fmt::join(quoted, ", "));
    }
    json::ObjectDecoder d(j);
    TopFields(d, c);
    ORVANE_TRY(d.Finish());
    if (j.is_object()) {
      // A null "tls" counts as absent and leaves the defaults.
      if (auto it = j.find(std::string(kTLSKey)); it != j.end() && !it->is_null()) {
        json::ObjectDecoder t(*it);
        TLSFields(t, c.TLS);
        ORVANE_TRY(t.Finish());
      }
    }
    return {};
  };
  if (auto s = decode(); !s) return Fail(s.error(), fmt::format("parse {}", p));
  ORVANE_TRY(c.Validate(path::Dir(p)));
  return c;
}

}  // namespace orvane::config
