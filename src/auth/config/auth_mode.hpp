#pragma once

// How callers prove who they are. The order is the order the modes are listed
// in reports.

#include <string_view>

namespace ombrel::auth {

enum class AuthMode {
  Google,      // OIDC with a confidential client of the hosted provider
  SelfHosted,  // OIDC with a public client of a self-hosted provider
  Password,    // operator password only
  Hybrid,      // OIDC and the operator password
  DevBypass,   // every caller is the local operator, without a session
};

// The name used in logs and reports.
constexpr std::string_view auth_mode_text(AuthMode mode) {
  switch (mode) {
    case AuthMode::Google:
      return "google";
    case AuthMode::SelfHosted:
      return "self-hosted-oidc";
    case AuthMode::Password:
      return "password";
    case AuthMode::Hybrid:
      return "hybrid";
    case AuthMode::DevBypass:
      return "dev-bypass";
  }
  return "";
}

}  // namespace ombrel::auth
