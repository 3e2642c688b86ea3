#pragma once

// The authenticated caller as the authentication layers attach it, and the
// markers they set beside it for the layers and handlers further in.

#include "records/auth/auth_session.hpp"

namespace ombrel::auth {

using records::AuthSession;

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
