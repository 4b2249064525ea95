/*
 * Switches SSH access for one maintenance account on and off. Apply checks the keys, saves the
 * wanted setting to State and then calls Enable or Disable to make the host match; Status reads
 * the saved setting back and adds whether the service runs now. Keys pass through NormaliseKey,
 * which decodes each one, walks its fields with Wire and writes the line anew. A marker file
 * remembers that the service was started here, and Disable stops the service only when it finds
 * that file.
 */
#include "internal/helper/ssh.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "internal/base/bytes.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/scope_guard.hpp"
#include "internal/base/text.hpp"

namespace orvane::helper {
namespace {

// The SSH wire encoding of a public-key blob (RFC 4251 §5).
struct Wire {
  // Bytes not yet consumed. The views handed out point into the same blob, so it must outlive
  // them; a failed read may already have consumed some bytes, so callers give up at once.
  std::string_view rest;

  bool U32(std::uint32_t& v) {
    if (rest.size() < 4) return false;
    v = 0;
    // Big-endian: 00 00 00 0b gives 11. The cast keeps a byte of 0x80 or more from being
    // sign-extended into the upper bits.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(rest[static_cast<std::size_t>(i)]);
    rest.remove_prefix(4);
    return true;
  }
  bool U64() {
    if (rest.size() < 8) return false;
    rest.remove_prefix(8);
    return true;
  }
  bool String(std::string_view& out) {
    std::uint32_t n = 0;
    // The length is checked before it is used: with 3 announced and 2 bytes left the read fails,
    // where remove_prefix past the end would be undefined.
    if (!U32(n) || n > rest.size()) return false;
    out = rest.substr(0, n);
    rest.remove_prefix(n);
    return true;
  }
  bool String() {
    std::string_view ignored;
    return String(ignored);
  }
  // A non-negative integer; the bytes are returned without a leading zero.
  bool MPInt(std::string_view& out) {
    if (!String(out)) return false;
    // The top bit is the sign, so a positive number whose first byte is 0x80 or more is sent with
    // a 00 in front: 00 80 passes and is returned as 80, while a bare 80 is negative and refused.
    if (!out.empty() && (static_cast<std::uint8_t>(out[0]) & 0x80) != 0) return false;
    while (!out.empty() && out[0] == 0) out.remove_prefix(1);
    return true;
  }
  bool MPInt() {
    std::string_view ignored;
    return MPInt(ignored);
  }
};

bool ECPoint(Wire& w, std::string_view curve) {
  // One form byte and two coordinates: 1 + 2 * 32 = 65, 1 + 2 * 48 = 97, and 521 bits need 66
  // bytes, so 1 + 2 * 66 = 133.
  static const std::map<std::string_view, std::size_t> kPointBytes = {
      {"nistp256", 65}, {"nistp384", 97}, {"nistp521", 133}};
  std::string_view name, point;
  if (!w.String(name) || name != curve || !w.String(point)) return false;
  const auto it = kPointBytes.find(curve);
  return it != kPointBytes.end() && point.size() == it->second && point[0] == 0x04;  // uncompressed form
}

// The key fields after the type name of a plain (not certificate) key.
bool KeyFields(Wire& w, std::string_view type) {
  if (type == "ssh-rsa") {
    std::string_view e;
    if (!w.MPInt(e) || !w.MPInt()) return false;
    // An exponent that is odd, at least 3 and at most 24 bits, as key parsers insist.
    if (e.empty() || e.size() > 3 || (static_cast<std::uint8_t>(e.back()) & 1) == 0) return false;
    // The usual 65537 is 01 00 01: three bytes, the last one odd, accepted. A single byte 01 is
    // refused here, and 03 passes.
    return !(e.size() == 1 && static_cast<std::uint8_t>(e[0]) < 3);
  }
  if (type == "ssh-dss") return w.MPInt() && w.MPInt() && w.MPInt() && w.MPInt();
  if (type == "ssh-ed25519" || type == "sk-ssh-ed25519@openssh.com") {
    std::string_view key;
    if (!w.String(key) || key.size() != 32) return false;
    return type == "ssh-ed25519" || w.String();  // the security key's application
  }
  if (type == "sk-ecdsa-sha2-nistp256@openssh.com") return ECPoint(w, "nistp256") && w.String();
  for (std::string_view curve : {"nistp256", "nistp384", "nistp521"})
    if (type == fmt::format("ecdsa-sha2-{}", curve)) return ECPoint(w, curve);
  return false;
}

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// The plain key type a certificate type certifies ("" when `type` is none).
std::string CertifiedType(std::string_view type) {
  if (!type.ends_with(kCertSuffix)) return "";
  const std::string base(type.substr(0, type.size() - kCertSuffix.size()));
  // Security-key types carry the domain in their plain name too, so it is put back after the
  // suffix is cut; ssh-ed25519 and the like need the cut alone.
  if (base.starts_with("sk-")) return base + "@openssh.com";
  return base;
}

bool PlainKey(std::string_view blob, std::string_view want_type) {
  Wire w{blob};
  std::string_view inner;
  return w.String(inner) && inner == want_type && KeyFields(w, inner) && w.rest.empty();
}

// Whether `blob` is a whole key of `type`: its own type name first (equal to
// the one written before it on the line) and no bytes left over.
bool ValidBlob(std::string_view blob, std::string_view type) {
  const std::string certified = CertifiedType(type);
  if (certified.empty()) return PlainKey(blob, type);
  Wire w{blob};
  std::string_view inner, signer, signature;
  std::uint32_t cert_type = 0;
  // The certified key's fields follow the nonce without a type name of their own, which is why
  // KeyFields is called and not PlainKey.
  if (!w.String(inner) || inner != type || !w.String() /* nonce */ || !KeyFields(w, certified)) return false;
  if (!w.U64() /* serial */ || !w.U32(cert_type) || !w.String() /* key id */ || !w.String() /* principals */ ||
      !w.U64() || !w.U64() /* validity */ || !w.String() || !w.String() /* options, extensions */ ||
      !w.String() /* reserved */ || !w.String(signer) || !w.String(signature) || !w.rest.empty())
    return false;
  Wire sk{signer};
  std::string_view signer_type;
  // The signer must itself be a plain key, so a certificate signed by another certificate is
  // refused. PlainKey reads the signer from its start again; sk serves to learn the type.
  if (!sk.String(signer_type) || !CertifiedType(signer_type).empty() || !PlainKey(signer, signer_type)) return false;
  Wire sig{signature};
  std::string_view format;
  // Bytes after the two strings are allowed, since signatures made by security keys add a flags
  // byte and a counter there.
  return sig.String(format) && sig.String();
}

Error NotAKey(std::string_view entry) {
  return NewError(fmt::format("not an SSH public key: {} (paste a line such as ssh-ed25519 AAAA… you@host)",
                              QuoteMax(entry, 40)));
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

Result<std::string> NormaliseKey(std::string_view entry) {
  // One entry must give one line of the key file, so text after the first newline is refused
  // unless it is blank.
  const std::size_t newline = entry.find('\n');
  const std::string_view line = entry.substr(0, newline);
  if (newline != std::string_view::npos && !TrimSpace(entry.substr(newline)).empty()) return Fail(NotAKey(entry));
  const auto fields = Fields(line);
  // A first field that is no key type is an options field (a forced command,
  // a source restriction): refused, as is anything that is not a key.
  if (fields.size() < 2) return Fail(NotAKey(entry));
  auto blob = Base64Decode(fields[1]);
  if (!blob || !ValidBlob(*blob, fields[0])) return Fail(NotAKey(entry));
  // Built from the decoded bytes and the split fields, so odd spacing or a trailing carriage
  // return does not reach the key file.
  std::string out = fmt::format("{} {}", fields[0], Base64Encode(*blob));
  if (fields.size() > 2) out += fmt::format(" {}", fmt::join(fields.begin() + 2, fields.end(), " "));
  return out;
}

Error Errno(std::string_view op, const std::string& path) { return ErrnoError(op, path, errno); }

orvane::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Errno("remove", path));
  return {};
}

// Opens the account's ".ssh" folder without following a link: a ".ssh" that
// points elsewhere (at root's own, say) must not receive or lose keys.
// -1 with errno ENOENT when it does not exist.
int OpenSSHDir(int home_fd) {
  return ::openat(home_fd, ".ssh", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

Error SSHDirError(const std::string& dir, int err) {
  if (err == ELOOP || err == ENOTDIR)
    return NewError(fmt::format("{} is not a folder (a symbolic link?); remove it first", dir));
  return ErrnoError("open", dir, err);
}

// Works through directory descriptors, so .ssh cannot be swapped for a link between the check and
// the use. The keys are written under a temporary name and then renamed, so a reader sees the old
// file or the new one, not half of one.
orvane::Status WriteKeys(const Account& account, const std::string& text) {
  if (auto s = MkdirAll(account.Home, 0700); !s) return s;
  const int home = ::open(account.Home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0) return Fail(Errno("open", account.Home));
  ScopeGuard close_home([home] { ::close(home); });
  const std::string dir = account.Home + "/.ssh";
  const bool made = ::mkdirat(home, ".ssh", 0700) == 0;
  if (!made && errno != EEXIST) return Fail(Errno("mkdir", dir));
  const int ssh = OpenSSHDir(home);
  if (ssh < 0) return Fail(SSHDirError(dir, errno));
  ScopeGuard close_ssh([ssh] { ::close(ssh); });
  if (made && ::fchmod(ssh, 0700) != 0) return Fail(Errno("chmod", dir));

  const std::string tmp_name = "authorized_keys.tmp";
  const std::string tmp = dir + "/" + tmp_name;
  const int fd = ::openat(ssh, tmp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errno("open", tmp));
  ScopeGuard close_fd([fd] { ::close(fd); });
  // The mode given to openat counts only when the file is created; a temporary file left by an
  // interrupted write would keep its old one.
  if (::fchmod(fd, 0600) != 0) return Fail(Errno("chmod", tmp));
  for (std::string_view left = text; !left.empty();) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("write", tmp));
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  // The content goes to disk before the rename and the folder after it, so a power loss does not
  // leave the final name on an empty file.
  if (::fsync(fd) != 0) return Fail(Errno("sync", tmp));
  if (::fchown(ssh, account.UID, account.GID) != 0) return Fail(Errno("chown", dir));
  // Done before the rename: with mode 0600 the account could not read its own key file while root
  // still owned it.
  if (::fchown(fd, account.UID, account.GID) != 0) return Fail(Errno("chown", tmp));
  if (::renameat(ssh, tmp_name.c_str(), ssh, "authorized_keys") != 0) return Fail(Errno("rename", tmp));
  if (::fsync(ssh) != 0) return Fail(Errno("sync", dir));
  return {};
}

orvane::Status RemoveKeys(const Account& account) {
  const int home = ::open(account.Home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0) return errno == ENOENT ? orvane::Status() : Fail(Errno("open", account.Home));
  ScopeGuard close_home([home] { ::close(home); });
  const std::string dir = account.Home + "/.ssh";
  const int ssh = OpenSSHDir(home);
  if (ssh < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP || errno == ENOTDIR) {
      // Never ours: enable refuses such a folder, so no key of ours is behind it.
      Log("ssh: {} is not a folder; left alone", dir);
      return {};
    }
    return Fail(Errno("open", dir));
  }
  ScopeGuard close_ssh([ssh] { ::close(ssh); });
  if (::unlinkat(ssh, "authorized_keys", 0) != 0 && errno != ENOENT) return Fail(Errno("remove", dir + "/authorized_keys"));
  return {};
}

}  // namespace

Result<std::vector<std::string>> CheckKeys(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& raw : entries) {
    const std::string_view entry = TrimSpace(raw);
    if (entry.empty() || entry.starts_with('#')) continue;
    auto key = NormaliseKey(entry);
    if (!key) return Fail(key.error());
    out.push_back(std::move(*key));
  }
  if (out.size() > kMaxSSHKeys) return Fail(fmt::format("at most {} keys", kMaxSSHKeys));
  return out;
}

Result<std::optional<Account>> LookupAccount(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // Returns its error code instead of setting errno, and an unknown name is no error: the result
  // is 0 with found left null.
  const int err = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (err != 0) return Fail(ErrnoError("look up user", name, err));
  if (found == nullptr) return std::optional<Account>();
  return std::optional<Account>(Account{.UID = pw.pw_uid, .GID = pw.pw_gid, .Home = pw.pw_dir});
}

Result<SSHConfig> SSH::Status(const Context& ctx) {
  SSHConfig out;
  // A missing file means that nothing was saved yet, and the defaults stand; an unreadable or
  // malformed one is an error, so it is not mistaken for a saved "off".
  if (auto text = ReadFile(State); text) {
    auto j = json::Parse(*text);
    if (!j) return Fail(j.error(), State);
    auto saved = SSHConfigFromJSON(*j);
    if (!saved) return Fail(saved.error(), State);
    out.Enabled = saved->Enabled;
    out.Keys = saved->Keys;
  } else if (!Is(text.error(), ErrNotExist)) {
    return Fail(text.error());
  }
  out.User = kSSHUser;
  out.Running = Running(ctx);
  return out;
}

orvane::Status SSH::Apply(const Context& ctx, const SSHConfig& want) {
  auto keys = CheckKeys(want.Keys);
  if (!keys) return Fail(keys.error());
  if (want.Enabled && keys->empty()) return Fail("add a public key first: the account has no password");
  const SSHConfig saved{.Enabled = want.Enabled, .Keys = *keys};
  // A fresh image has no settings folder until something saves into it.
  if (auto s = MkdirAll(std::filesystem::path(State).parent_path().string(), 0755); !s) return s;
  // Saved before the host is touched: if Enable or Disable then fails, Status reports the wanted
  // setting beside the real state of the service.
  if (auto s = WriteFileAtomic(State, json::Dump(ToJSON(saved)), 0600); !s) return s;
  return want.Enabled ? Enable(ctx, *keys) : Disable(ctx);
}

bool SSH::Running(const Context& ctx) {
  return Run(ctx, "", "systemctl", {"is-active", "--quiet", "ssh.service"}).has_value();
}

orvane::Status SSH::Enable(const Context& ctx, const std::vector<std::string>& keys) {
  auto account = Lookup(kSSHUser);
  if (!account) return Fail(account.error());
  if (!*account) {
    if (auto s = Run(ctx, "", "useradd",
                     {"--create-home", "--shell", "/bin/bash", "--groups", "sudo,adm,systemd-journal", "--comment",
                      "Orvane-NVR maintenance", kSSHUser});
        !s)
      return s;
    // The "*" matches no password, and unlike the "!" that useradd leaves, it does not mark the
    // account as locked, for which sshd may refuse even a valid key.
    if (auto s = Run(ctx, "", "usermod", {"-p", "*", kSSHUser}); !s) return s;
    account = Lookup(kSSHUser);
    if (!account) return Fail(account.error());
    if (!*account) return Fail(fmt::format("user {} is missing after useradd", kSSHUser));
  }
  if (auto s = WriteKeys(**account, fmt::format("{}\n", fmt::join(keys, "\n"))); !s) return s;
  // Replaced whole: sudo refuses to run at all over a torn rule file, and
  // skips the ".tmp" name (it holds a dot) while it is being written.
  if (auto s = WriteFileAtomic(Sudoers, fmt::format("{} ALL=(ALL) NOPASSWD: ALL\n", kSSHUser), 0440); !s) return s;
  if (Running(ctx)) return {};  // started by someone else: never ours to stop
  // Makes the host keys that are still missing; sshd does not start without one.
  if (auto s = Run(ctx, "", "ssh-keygen", {"-A"}); !s) return s;
  // Written before the start: should the start fail halfway, Disable still finds the marker and
  // stops the service.
  if (auto s = WriteFile(Marker, "", 0644); !s) return s;
  return Run(ctx, "", "systemctl", {"enable", "--now", "ssh.service"});
}

orvane::Status SSH::Disable(const Context& ctx) {
  auto account = Lookup(kSSHUser);
  if (!account) return Fail(account.error());
  if (*account)
    if (auto s = RemoveKeys(**account); !s) return s;
  if (auto s = RemoveFile(Sudoers); !s) return s;
  if (!Exists(Marker)) return {};
  // The marker goes last, so a failed stop is tried again by the next Disable.
  if (auto s = Run(ctx, "", "systemctl", {"disable", "--now", "ssh.service"}); !s) return s;
  return RemoveFile(Marker);
}

}  // namespace orvane::helper
