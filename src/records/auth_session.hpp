#pragma once

// The authenticated caller, attached to every admitted protected request as a
// request extension by the authentication layer. Layers and handlers further
// in read it with `request.extension<records::AuthSession>()` (auth names it
// auth::AuthSession); a request without one was not admitted by that layer.
// Plain data, so that the audit layer below authentication can read it.

#include <optional>
#include <string>

#include "core/time.hpp"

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

}  // namespace ombrel::records
