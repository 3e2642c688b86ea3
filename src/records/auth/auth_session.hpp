#pragma once

// The authenticated caller, attached to every admitted protected request as a
// request extension by the authentication layer. Layers and handlers further
// in read it with `request.extension<records::AuthSession>()` (auth names it
// auth::AuthSession); a request without one was not admitted by that layer.
// Plain data, so that the audit layer below authentication can read it.

#include <memory>
#include <optional>
#include <string>

#include "core/time/time.hpp"

namespace ombrel::records {

struct AuthSession {
  // Stable subject: the provider's subject, the operator's subject, a mobile
  // token's subject or the development bypass.
  std::string sub;
  std::string email;
  // How the session was established ("mobile-pairing", "dev-bypass", ...).
  std::string provider;
  std::optional<std::string> name;
  std::optional<std::string> picture;
  core::DateTime issued_at;
  core::DateTime expires_at;
};

// Marks a request that the owner broker relays for its account-mode peer,
// attached by the broker in place of the authentication layer. Handlers take
// `principal` ("broker:" followed by the relayed principal) as the caller.
// `permits` holds the relaying connection's concurrency permits: work that
// keeps a copy of this value alive keeps counting against the broker's
// limits. Opaque here; only the broker creates it.
struct BrokerActor {
  std::string principal;
  std::shared_ptr<const void> permits;
};

}  // namespace ombrel::records
