#pragma once

// Whether a caller's sign-in still holds some time after it admitted a
// request: work that outlives the request (a voice call) keeps what admitted
// its owner and asks again later, so that a sign-out or a revoked device ends
// it instead of letting it run out its own time.

#include <string>

#include "auth/sessions/auth_session.hpp"
#include "http/request.hpp"

namespace ombrel::auth {

struct AuthState;

// What admitted a request, kept beside the caller's AuthSession.
struct SignInHold {
  // The session cookie that admitted the request; empty when something else
  // did (a device token, the development bypass, a route's own token).
  std::string session_cookie;
};

// The hold of a request the authentication layer admitted.
SignInHold sign_in_hold_of(const http::Request& request);

// False once the sign-in behind `caller` has ended: its session cookie was
// revoked by a sign-out or has expired, or (for a paired phone) its device
// was revoked. Other callers hold until their login's expiry.
bool sign_in_still_holds(const AuthState& state, const AuthSession& caller, const SignInHold& hold);

}  // namespace ombrel::auth
