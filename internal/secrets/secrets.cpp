#include "internal/secrets/secrets.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <climits>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/file.hpp"
#include "internal/base/path.hpp"
#include "internal/base/scope_guard.hpp"

namespace orvane::secrets {

struct Box::Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

namespace {

const Error ErrDecrypt = NewError("cannot decrypt value (wrong master key?)");

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Writes `key` to a fresh owner-only file `tmp`, durably.
Status WriteKeyFile(const std::string& tmp, std::string_view key) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open", tmp, errno));
  ScopeGuard close_fd([fd] { ::close(fd); });
  if (::fchmod(fd, 0600) != 0) return Fail(ErrnoError("chmod", tmp, errno));  // whatever the umask
  std::string_view rest = key;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", tmp, errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return Fail(ErrnoError("sync", tmp, errno));
  close_fd.Cancel();
  if (::close(fd) != 0) return Fail(ErrnoError("close", tmp, errno));
  return {};
}

}  // namespace

Result<Box> Box::New(std::string_view key) {
  if (key.size() != kKeySize) return Fail(fmt::format("master key must be {} bytes, got {}", kKeySize, key.size()));
  auto k = std::make_shared<Key>();
  std::copy(key.begin(), key.end(), k->bytes.begin());
  return Box(std::move(k));
}

Result<std::string> Box::Seal(std::string_view text) const {
  if (text.empty()) return std::string();
  if (text.size() > static_cast<std::size_t>(INT_MAX) - kNonceSize - kTagSize) return Fail("value too long to seal");
  std::string out = crypto::RandomBytes(kNonceSize);  // fresh for every value
  out.resize(kNonceSize + text.size() + kTagSize);
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_->bytes.data(), Bytes(out)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &n, Bytes(text), static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), ct + text.size()) != 1) {
    return Fail("seal value: encryption failed");
  }
  return out;
}

Result<std::string> Box::Open(std::string_view sealed) const {
  if (sealed.empty()) return std::string();
  if (sealed.size() < kNonceSize) return Fail("sealed value too short");
  // Shorter than nonce and tag: no value can authenticate.
  if (sealed.size() < kNonceSize + kTagSize || sealed.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail(ErrDecrypt);
  }
  const std::string_view ct = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(ct.size(), '\0');
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_->bytes.data(), Bytes(sealed)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), pt, &n, Bytes(ct), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), pt + n, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(ErrDecrypt);
  }
  return out;
}

Result<Box> LoadOrCreate(const std::string& p) {
  // Two rounds at most: when another process creates the key between our
  // read and our link, its key is the one to use.
  for (int round = 0;; ++round) {
    auto data = ReadFile(p);
    if (data) {
      auto box = Box::New(*data);
      OPENSSL_cleanse(data->data(), data->size());
      return box;
    }
    if (!Is(data.error(), ErrNotExist)) return Fail(data.error(), "read master key");

    std::string key = crypto::RandomBytes(kKeySize);
    ScopeGuard wipe([&] { OPENSSL_cleanse(key.data(), key.size()); });
    // The key reaches the disk under a temporary name first, and link()
    // publishes it whole: never an empty or short "master.key" after a
    // crash, and link() fails like an exclusive create when one exists.
    const std::string tmp = p + ".tmp-" + HexEncode(crypto::RandomBytes(6));
    ScopeGuard remove_tmp([&] { ::unlink(tmp.c_str()); });
    if (auto s = WriteKeyFile(tmp, key); !s) return Fail(s.error(), "create master key");
    if (::link(tmp.c_str(), p.c_str()) != 0) {
      const int err = errno;
      if (err == EEXIST && round == 0) continue;
      return Fail(ErrnoError("link", p, err), "create master key");
    }
    remove_tmp.RunNow();
    if (auto s = SyncDir(path::Dir(p)); !s) return Fail(s.error(), "create master key");
    return Box::New(key);
  }
}

}  // namespace orvane::secrets
