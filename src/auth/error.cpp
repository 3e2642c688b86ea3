#include "auth/error.hpp"

namespace ombrel::auth {

std::string AuthError::text() const {
  switch (kind) {
    case Kind::Config:
      return message;
    case Kind::Discovery:
      return "OIDC discovery failed: " + message;
    case Kind::TokenExchange:
      return "OIDC token exchange failed";
    case Kind::IdToken:
      return "OIDC ID token verification failed: " + message;
    case Kind::SessionInvalid:
      return "session is missing or invalid";
  }
  return message;
}

}  // namespace ombrel::auth
