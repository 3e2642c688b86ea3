#pragma once

// An authentication state for tests of the layers and routes, without
// environment: a fixed secret, a password-mode configuration on
// http://localhost:8080 and an authentication log in a temporary folder.

#include "auth/sessions/session.hpp"
#include "auth/state.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ombrel::test {

inline const std::string kTestSecret(32, 'k');

inline auth::AuthConfig password_config(const TempDir& dir) {
  auth::AuthConfig c;
  c.mode = auth::AuthMode::Password;
  c.public_url = "http://localhost:8080";
  c.trusted_origins = {"http://localhost:8080", "ombrel://app", "http://ombrel.localhost", "https://ombrel.localhost"};
  c.operator_username = "operator";
  c.operator_password = "correct horse";
  c.allowed_emails = {"operator"};
  c.session_secret = kTestSecret;
  c.auth_log_path = dir.path() / "logs" / "auth.log";
  return c;
}

inline std::shared_ptr<auth::AuthState> make_state(auth::AuthConfig config, core::Clock& clock) {
  auto state = std::make_shared<auth::AuthState>(std::move(config), clock);
  state->login_failure_delay = std::chrono::milliseconds(1);
  return state;
}

// A session cookie ("ombrel_session=...") for `sub`, valid for an hour.
inline std::string session_cookie(const std::string& secret = kTestSecret, const std::string& sub = "password:operator") {
  auth::SignedSession s;
  s.sub = sub;
  s.email = "operator@localhost";
  s.provider = "password";
  const auto now = auth::unix_seconds(std::chrono::system_clock::now());
  s.iat = now;
  s.exp = now + 3600;
  return std::string(auth::kSessionCookie) + "=" + *auth::sign_session_cookie(secret, s);
}

inline http::Request make_request(std::string method, std::string target,
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::string body = {}) {
  http::Request r(std::move(method), std::move(target));
  for (auto& [k, v] : headers) r.headers.add(k, v);
  if (!r.headers.contains("host")) r.headers.add("host", "localhost:8080");
  r.body = std::move(body);
  r.remote_ip = "127.0.0.1";
  return r;
}

inline http::Reply handle(const http::Router& router, http::Request& request) {
  return run_sync(router.handle(request));
}

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace ombrel::test
