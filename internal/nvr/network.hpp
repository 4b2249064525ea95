// The network record of the service: listen addresses and certificate host
// names imported once from the configuration file, the served certificate
// (uploaded or generated), and the records the API shows of them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/api/server.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/config/config.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/store/store.hpp"
#include "internal/tlsutil/certificate.hpp"

namespace orvane::nvr {

// A failure the caller caused (an address that cannot be opened, a
// certificate that cannot be used, the service not running): the API answers
// it with 400 and its text. Is(err, ErrRejected) tells it apart; the text
// is the cause's own (the cause's identity is not kept).
inline const Error ErrRejected = api::ErrRejected;  // the API answers it with 400
Error Rejected(const Error& err);

// The served certificate as the network settings show it.
api::CertificateInfo InfoOf(const tlsutil::Certificate& cert);

// The stored network record, or, when the database holds none, the one built
// from the configuration file (and its certificate, stored first), stored.
[[nodiscard]] Result<store::Network> ImportNetwork(const Context& ctx, store::Store& store, const secrets::Box& box,
                                                   const config::Config& cfg);

// The certificate to serve: the uploaded one when it opens and parses, else
// the data folder's generated one (made when missing), with the note that
// says why an uploaded one is not served.
[[nodiscard]] Result<std::pair<tlsutil::Certificate, std::string>> LoadCertificate(const Context& ctx,
                                                                                   store::Store& store,
                                                                                   const secrets::Box& box,
                                                                                   const std::string& data_dir,
                                                                                   const store::Network& network);

// A listen failure in the words an administrator can act on (the hint for
// ports below 1024 when permission was denied).
Error ListenError(const Error& err);

}  // namespace orvane::nvr
