#pragma once

// A clean authentication environment for one test: every authentication
// variable unset, HOME, the data folder and the authentication log inside a
// fresh temporary folder.

#include "api/settings/auth_settings.hpp"
#include "core/env/env.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <string>

namespace ombrel::test {

inline constexpr const char* kAuthVariables[] = {
    "OMBREL_PUBLIC_URL",          "OMBREL_BASE_URL",          "OMBREL_AUTH_DEV_BYPASS",
    "AUTH_BASIC_CREDENTIALS",     "AUTH_OPERATOR_USERNAME",   "AUTH_PASSWORD",
    "OMBREL_AUTH_PASSWORD",       "OMBREL_OIDC_PROVIDER",     "OMBREL_AUTH_MODE",
    "OMBREL_OIDC_CLIENT_ID",      "OMBREL_GOOGLE_OIDC_CLIENT_ID", "OMBREL_OIDC_CLIENT_SECRET",
    "OMBREL_GOOGLE_OIDC_CLIENT_SECRET", "OMBREL_OIDC_ISSUER", "OMBREL_GOOGLE_OIDC_ISSUER",
    "OMBREL_OIDC_SCOPES",         "OMBREL_GOOGLE_OIDC_SCOPES", "OMBREL_AUTH_SESSION_TTL_SECONDS",
    "OMBREL_ALLOWED_EMAILS",      "OMBREL_SESSION_SECRET",    "OMBREL_AUTH_AUDIT_LOG",
    "OMBREL_BIND_HOST",           "OMBREL_ALLOW_PUBLIC_BIND", "OMBREL_TRUSTED_ORIGINS",
    "OMBREL_DEPLOY_ALLOWED_HOSTS", "OMBREL_GATEWAY_TOKEN",    "OMBREL_HOSTED_HOST",
    "OMBREL_TASK_ACTIVITY_TOKEN", "TOVRIN_HOME",
};

class AuthEnv {
 public:
  AuthEnv() {
    for (const char* name : kAuthVariables) env.unset(name);
    env.set("HOME", dir.mkdir("home").string());
    env.set("OMBREL_DATA_DIR", (dir.path() / "data").string());
    env.set("OMBREL_AUTH_AUDIT_LOG", (dir.path() / "logs" / "auth.log").string());
  }

  std::string data_dir() const { return (dir.path() / "data").string(); }
  std::string log_path() const { return (dir.path() / "logs" / "auth.log").string(); }
  // The places start-up resolves from the environment as it is now.
  auth::AuthPlaces places() const { return api::read_auth_places(core::process_env()); }

  TempDir dir;
  ScopedEnv env;
};

}  // namespace ombrel::test
