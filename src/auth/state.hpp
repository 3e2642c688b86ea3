#pragma once

// The one shared authentication state of the process: the configuration, the
// OpenID Connect HTTP client settings, the session-failure table, the
// authentication log, the sign-in limiter and the ordered list of token
// credential checkers that the authentication layer tries before the
// development bypass and the session cookie.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "auth/login/auth_log.hpp"
#include "auth/sessions/auth_session.hpp"
#include "auth/config/config.hpp"
#include "auth/error.hpp"
#include "core/time/clock.hpp"
#include "http/client/client.hpp"

namespace ombrel::http {
class Request;
}

namespace ombrel::auth {

class PairingState;
class RevokedSessions;

// Tries one kind of token credential on a request. A checker that recognises
// and accepts its credential returns the caller's session, after attaching
// whatever markers its kind implies (MobileBearerAuth, ServiceTokenAuth) and
// rewriting what the inner layers must not see. Anything else returns
// nothing and leaves the request alone: the next checker, the development
// bypass and the session cookie get their turn.
using CredentialChecker = std::function<boost::asio::awaitable<std::optional<AuthSession>>(http::Request&)>;

// Failed session verifications per failure fingerprint: the first is logged,
// the next 99 are counted silently, the 101st writes one aggregate record,
// later ones nothing. At most 64 fingerprints; the rest share one bucket.
class SessionFailureTable {
 public:
  static constexpr std::size_t kMaxFingerprints = 64;
  static constexpr std::uint64_t kAggregateAt = 100;

  enum class Record { None, Ordinary, Aggregate, OverflowAggregate };

  Record note(const std::string& fingerprint);

 private:
  struct Entry {
    std::uint64_t count = 0;
    bool aggregated = false;
  };
  enum class OverflowState { NotStarted, Started, Aggregated };

  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t overflow_count_ = 0;
  OverflowState overflow_state_ = OverflowState::NotStarted;
};

// Brakes password guessing: after `per_address` failures within `window`
// from one client address that address is refused for `block`; after
// `overall` failures within `window` from all addresses together every
// address with a failure of its own within `window` is (an address that has
// not failed is never held back by the others).
struct LoginLimits {
  std::size_t per_address = 5;
  std::size_t overall = 50;
  std::chrono::seconds window{300};
  std::chrono::seconds block{300};
};

class LoginRateLimiter {
 public:
  LoginRateLimiter(LoginLimits limits, core::Clock& clock);

  // How long a sign-in from `address` must still wait; nothing when it may
  // be tried now.
  std::optional<std::chrono::seconds> retry_after(const std::string& address);
  void record_failure(const std::string& address);
  // A correct password clears the address's failures.
  void record_success(const std::string& address);

 private:
  using Time = core::Clock::MonoTime;
  struct Address {
    std::deque<Time> failures;
    Time blocked_until{};
  };
  static void forget_before(std::deque<Time>& failures, Time cutoff);
  void sweep(Time now);

  LoginLimits limits_;
  core::Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, Address, std::less<>> addresses_;
  std::deque<Time> overall_;
  Time overall_blocked_until_{};
};

struct AuthState {
  AuthState(AuthConfig config, core::Clock& clock);

  AuthConfig config;
  core::Clock& clock;
  // Discovery, token and key-set requests to the OpenID Connect provider.
  http::ClientOptions oidc_http;
  AuthLog auth_log;
  SessionFailureTable verify_failures;
  LoginRateLimiter login_limiter;
  // The wait before answering a wrong password.
  std::chrono::milliseconds login_failure_delay{200};
  // Token credentials tried in order before the bypass and the cookie.
  // Filled at start-up, before the first request; read-only afterwards.
  std::vector<CredentialChecker> credential_checkers;
  // Pending pairings, paired devices and voice transport tickets.
  std::shared_ptr<PairingState> pairing;
  // Session cookies ended by sign-out; none when null.
  std::shared_ptr<RevokedSessions> revoked_sessions;

  std::int64_t now_seconds() const;
};

// Appends one authentication log event on the blocking pool (the file work
// never runs on a request worker). Never fails.
boost::asio::awaitable<void> write_auth_event(std::shared_ptr<AuthState> state, std::string event,
                                              nlohmann::json fields);

// The discovery document fits the configured issuer: the same issuer byte for
// byte, the three endpoints https (or http on loopback), RS256 advertised.
AuthResult<void> validate_oidc_discovery(std::string_view issuer, const records::OidcDiscovery& discovery);

// GET {issuer without trailing "/"}/.well-known/openid-configuration, decoded
// and checked.
boost::asio::awaitable<AuthResult<records::OidcDiscovery>> fetch_oidc_discovery(std::string issuer,
                                                                                http::ClientOptions options);

// The start-up sequence: configuration, discovery (OpenID Connect modes),
// the authentication log's files, then the shared state. `served_port` is
// the port the service listens on; `places` where the files are.
boost::asio::awaitable<AuthResult<std::shared_ptr<AuthState>>> build_auth_state(std::uint16_t served_port, const AuthPlaces& places,
                                                                                  core::Clock& clock);

// The fatal start-up line's text for an authentication refusal.
std::string auth_startup_failure(const AuthError& error);

}  // namespace ombrel::auth
