/*
 * Holds one immutable certificate behind an atomic shared pointer; Set swaps the pointer, and a
 * reader's copy keeps the old certificate alive.
 */
#include "internal/tlsutil/current.hpp"

#include <utility>

namespace orvane::tlsutil {

Current::Current(Certificate cert) : cert_(std::make_shared<const Certificate>(std::move(cert))) {}

std::shared_ptr<const KeyPair> Current::Get() const { return cert_.load()->TLS; }

std::shared_ptr<const Certificate> Current::Load() const { return cert_.load(); }

void Current::Set(Certificate cert) { cert_.store(std::make_shared<const Certificate>(std::move(cert))); }

}  // namespace orvane::tlsutil
