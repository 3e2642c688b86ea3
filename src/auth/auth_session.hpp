#pragma once

// The authenticated caller, attached to every admitted protected request as a
// request extension by the authentication layer. Layers and handlers further
// in read it with `request.extension<auth::AuthSession>()`; a request without
// one was not admitted by that layer.

#include <optional>
#include <string>

#include "core/time.hpp"

namespace ombrel::auth {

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

// Request markers (extensions without fields) set by the authentication
// layers for the layers and handlers further in.

// The caller was admitted by a paired device's bearer token (directly or
// through a voice transport ticket). Such a token is never sent by a browser
// on its own, so the CSRF layer lets these requests through.
struct MobileBearerAuth {};

// The caller was admitted by a route's own shared token (the task activity
// bridge). Like a device token it is never attached by a browser, so the
// CSRF layer lets these requests through too.
struct ServiceTokenAuth {};

// A voice transport upgrade whose Origin is trusted; the transport route
// refuses upgrades without it.
struct VoiceTransportOrigin {};

}  // namespace ombrel::auth
