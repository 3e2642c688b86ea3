#include "auth/login/sign_in_check.hpp"

#include <chrono>

#include "auth/pairing/pairing.hpp"
#include "auth/sessions/revoked_sessions.hpp"
#include "auth/sessions/session.hpp"
#include "auth/state.hpp"
#include "core/crypto/crypto.hpp"

namespace ombrel::auth {

namespace {

std::int64_t unix_seconds(const core::DateTime& time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_point()).time_since_epoch().count();
}

// A paired phone's subject is "mobile:" and the hex SHA-256 of its token.
bool device_still_paired(const AuthState& state, const std::string& sub) {
  constexpr std::string_view kPrefix = "mobile:";
  if (!state.pairing || !sub.starts_with(kPrefix)) return false;
  const std::string_view digest = std::string_view(sub).substr(kPrefix.size());
  for (const auto& [token, record] : state.pairing->tokens_snapshot()) {
    if (core::constant_time_equals(core::sha256_hex(record.token), digest)) return true;
  }
  return false;
}

}  // namespace

SignInHold sign_in_hold_of(const http::Request& request) {
  SignInHold hold;
  // A device token or a route's own token admits before any cookie is read.
  if (request.extension<MobileBearerAuth>() != nullptr || request.extension<ServiceTokenAuth>() != nullptr) {
    return hold;
  }
  if (auto cookie = request_cookie(request.headers, kSessionCookie)) hold.session_cookie = std::move(*cookie);
  return hold;
}

bool sign_in_still_holds(const AuthState& state, const AuthSession& caller, const SignInHold& hold) {
  if (caller.provider == kMobileSessionProvider) return device_still_paired(state, caller.sub);
  if (state.now_seconds() >= unix_seconds(caller.expires_at)) return false;
  if (hold.session_cookie.empty() || !state.revoked_sessions) return true;
  return !state.revoked_sessions->is_revoked(hold.session_cookie, unix_seconds(caller.issued_at));
}

}  // namespace ombrel::auth
