#include "auth/state.hpp"

#include "auth/credentials.hpp"
#include "auth/guard/middleware.hpp"
#include "auth/pairing/pairing.hpp"
#include "auth/sessions/revoked_sessions.hpp"
#include "core/runtime/blocking.hpp"
#include "json/codec.hpp"
#include "store/places.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ombrel::auth {

namespace {

// Past this many remembered addresses, those with nothing left to remember
// are dropped.
constexpr std::size_t kAddressSweepThreshold = 4096;

}  // namespace

SessionFailureTable::Record SessionFailureTable::note(const std::string& fingerprint) {
  std::lock_guard guard(mutex_);
  if (auto it = entries_.find(fingerprint); it != entries_.end()) {
    Entry& e = it->second;
    if (e.count < UINT64_MAX) ++e.count;
    if (e.count == kAggregateAt && !e.aggregated) {
      e.aggregated = true;
      return Record::Aggregate;
    }
    return Record::None;
  }
  if (entries_.size() < kMaxFingerprints) {
    entries_.emplace(fingerprint, Entry{});
    return Record::Ordinary;
  }
  if (overflow_state_ == OverflowState::NotStarted) {
    overflow_state_ = OverflowState::Started;
    overflow_count_ = 0;
    return Record::Ordinary;
  }
  if (overflow_count_ < UINT64_MAX) ++overflow_count_;
  if (overflow_count_ == kAggregateAt && overflow_state_ != OverflowState::Aggregated) {
    overflow_state_ = OverflowState::Aggregated;
    return Record::OverflowAggregate;
  }
  return Record::None;
}

LoginRateLimiter::LoginRateLimiter(LoginLimits limits, core::Clock& clock) : limits_(limits), clock_(clock) {}

void LoginRateLimiter::forget_before(std::deque<Time>& failures, Time cutoff) {
  while (!failures.empty() && failures.front() <= cutoff) failures.pop_front();
}

void LoginRateLimiter::sweep(Time now) {
  if (addresses_.size() < kAddressSweepThreshold) return;
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    forget_before(it->second.failures, now - limits_.window);
    if (it->second.failures.empty() && it->second.blocked_until <= now) {
      it = addresses_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::chrono::seconds> LoginRateLimiter::retry_after(const std::string& address) {
  std::lock_guard guard(mutex_);
  const Time now = clock_.mono_now();
  // Failures elsewhere never lock out an address that has not failed: the
  // overall brake holds back only addresses with failures of their own.
  Time until{};
  if (auto it = addresses_.find(address); it != addresses_.end()) {
    until = it->second.blocked_until;
    forget_before(it->second.failures, now - limits_.window);
    if (!it->second.failures.empty() || it->second.blocked_until > now) until = std::max(until, overall_blocked_until_);
  }
  if (until <= now) return std::nullopt;
  return std::chrono::ceil<std::chrono::seconds>(until - now);
}

void LoginRateLimiter::record_failure(const std::string& address) {
  std::lock_guard guard(mutex_);
  const Time now = clock_.mono_now();
  sweep(now);
  Address& a = addresses_[address];
  forget_before(a.failures, now - limits_.window);
  a.failures.push_back(now);
  if (a.failures.size() >= limits_.per_address) {
    a.blocked_until = now + limits_.block;
    a.failures.clear();
  }
  forget_before(overall_, now - limits_.window);
  overall_.push_back(now);
  if (overall_.size() >= limits_.overall) {
    overall_blocked_until_ = now + limits_.block;
    overall_.clear();
  }
}

void LoginRateLimiter::record_success(const std::string& address) {
  std::lock_guard guard(mutex_);
  if (auto it = addresses_.find(address); it != addresses_.end()) it->second.failures.clear();
}

AuthState::AuthState(AuthConfig cfg, core::Clock& clk)
    : config(std::move(cfg)),
      clock(clk),
      auth_log(config.auth_log_path, clk),
      login_limiter(LoginLimits{}, clk) {
  oidc_http.connect_timeout = std::chrono::seconds(10);
  oidc_http.total_timeout = std::chrono::seconds(10);
  oidc_http.max_body = 1024 * 1024;
}

std::int64_t AuthState::now_seconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock.wall_now()).time_since_epoch().count();
}

boost::asio::awaitable<void> write_auth_event(std::shared_ptr<AuthState> state, std::string event,
                                              nlohmann::json fields) {
  try {
    co_await core::blocking([state, event = std::move(event), fields = std::move(fields)] {
      state->auth_log.write(event, fields);
    });
  } catch (...) {
    // The log is best effort; the request that caused the event goes on.
  }
}

AuthResult<void> validate_oidc_discovery(std::string_view issuer, const records::OidcDiscovery& discovery) {
  if (discovery.issuer != issuer) {
    return auth_fail(AuthError::discovery("discovery issuer does not match configured issuer"));
  }
  const std::pair<std::string_view, const std::string*> endpoints[] = {
      {"authorization_endpoint", &discovery.authorization_endpoint},
      {"token_endpoint", &discovery.token_endpoint},
      {"jwks_uri", &discovery.jwks_uri},
  };
  for (const auto& [name, value] : endpoints) {
    if (auto valid = http::validate_url_setting(*value, name); !valid) {
      return auth_fail(
          AuthError::discovery(fmt::format("{} is invalid in discovery document: {}", name, valid.error().message)));
    }
  }
  for (const std::string& alg : discovery.id_token_signing_alg_values_supported) {
    if (alg == "RS256") return {};
  }
  return auth_fail(AuthError::discovery("provider advertises no supported ID-token signing algorithm"));
}

boost::asio::awaitable<AuthResult<records::OidcDiscovery>> fetch_oidc_discovery(std::string issuer,
                                                                                http::ClientOptions options) {
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::ClientRequest request;
  request.url = base + "/.well-known/openid-configuration";
  request.headers.emplace_back("accept", "application/json");
  auto response = co_await http::fetch(std::move(request), options);
  if (!response) co_return auth_fail(AuthError::discovery(response.error().message));
  if (response->status >= 400 && response->status <= 599) {
    co_return auth_fail(AuthError::discovery(fmt::format("HTTP status {}", response->status)));
  }
  auto document = json::from_text<records::OidcDiscovery>(response->body);
  if (!document) co_return auth_fail(AuthError::discovery(document.error().text()));
  if (auto valid = validate_oidc_discovery(issuer, *document); !valid) co_return auth_fail(std::move(valid.error()));
  co_return std::move(*document);
}

boost::asio::awaitable<AuthResult<std::shared_ptr<AuthState>>> build_auth_state(std::uint16_t served_port, const AuthPlaces& places,
                                                                                  core::Clock& clock) {
  auto config = build_auth_config(served_port, places);
  if (!config) co_return auth_fail(std::move(config.error()));
  auto state = std::make_shared<AuthState>(std::move(*config), clock);
  const AuthMode mode = state->config.mode;
  if (mode == AuthMode::Google || mode == AuthMode::SelfHosted || mode == AuthMode::Hybrid) {
    auto discovery = co_await fetch_oidc_discovery(state->config.oidc_issuer, state->oidc_http);
    if (!discovery) co_return auth_fail(std::move(discovery.error()));
    state->config.oidc_discovery = std::move(*discovery);
  }
  if (auto secured = secure_private_file_path(state->config.auth_log_path); !secured) {
    co_return auth_fail(AuthError::config("failed to secure auth audit logs: " + secured.error().message));
  }
  state->pairing = load_mobile_tokens(private_state_dir(state->config.places), state->clock);
  state->revoked_sessions =
      RevokedSessions::load(store::revoked_sessions_file(private_state_dir(state->config.places).string()),
                            state->now_seconds());
  // Device tokens and voice tickets come first; the activity bridge's token
  // only ever matches its route.
  state->credential_checkers.push_back(mobile_credential_checker(*state));
  state->credential_checkers.push_back(task_activity_token_checker(state->config.task_activity_token, state->clock));
  co_return state;
}

std::string auth_startup_failure(const AuthError& error) {
  return "Ombrel auth is not configured safely: " + error.text();
}

}  // namespace ombrel::auth
