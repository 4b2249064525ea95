// The certificate the servers present, replaceable while they run: every
// handshake reads what is held at that moment, and Set swaps in a new one
// atomically (a handshake under way keeps the certificate it read). One
// Current lives as long as the service; thread-safe, reads take no lock of
// ours.
#pragma once

#include <atomic>
#include <memory>

#include "internal/tlsutil/certificate.hpp"

namespace orvane::tlsutil {

class Current {
 public:
  explicit Current(Certificate cert);
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;

  // The TLS part of the certificate in force.
  std::shared_ptr<const KeyPair> Get() const;
  // The whole certificate in force (fingerprint, expiry, generated or not).
  std::shared_ptr<const Certificate> Load() const;
  // Serves `cert` from the next handshake on.
  void Set(Certificate cert);

 private:
  std::atomic<std::shared_ptr<const Certificate>> cert_;  // never null
};

}  // namespace orvane::tlsutil
