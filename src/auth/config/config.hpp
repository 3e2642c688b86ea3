#pragma once

// The authentication configuration: the mode, the public URL and trusted
// origins, the OpenID Connect client, the operator credentials, the allowed
// identities and the session settings. Read once from the environment at
// start-up; a refusal stops the start ("[FATAL] Ombrel auth is not configured
// safely: ...", exit 78).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "auth/config/auth_mode.hpp"
#include "auth/error.hpp"
#include "core/error.hpp"
#include "http/server/address_settings.hpp"
#include "records/auth/auth.hpp"

namespace ombrel::http {
class Headers;
}

namespace ombrel::auth {

inline constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";
inline constexpr std::string_view kDefaultOidcScopes = "openid email profile";
inline constexpr std::string_view kDefaultOperatorUsername = "operator";
inline constexpr std::string_view kDevBypassPublicUrl = "http://localhost:1421";
inline constexpr std::int64_t kDefaultSessionTtlSeconds = 43200;
inline constexpr std::int64_t kMinSessionTtlSeconds = 300;
inline constexpr std::int64_t kMaxSessionTtlSeconds = 2592000;

// Where authentication keeps its files on this host, from the platform's
// layout as start-up resolves it (api/settings/auth_settings.hpp): the authentication
// log unless one is configured (<agent home>/logs/ombrel-auth.log, the agent
// home being TOVRIN_HOME, else the platform root), and the service's private
// folder, where the generated credentials are kept.
struct AuthPlaces {
  std::filesystem::path default_auth_log;
  std::filesystem::path private_dir;
};

struct AuthConfig {
  AuthMode mode = AuthMode::Password;
  // The listening address without port (resolve_bind_host).
  std::string bind_host = "127.0.0.1";
  // As configured (trimmed), or the mode's default.
  std::string public_url;
  http::OriginSet trusted_origins;
  std::string oidc_issuer;
  std::string oidc_client_id;
  std::optional<std::string> oidc_client_secret;
  std::string oidc_scopes{kDefaultOidcScopes};
  // Fetched and checked at start-up in the OpenID Connect modes.
  std::optional<records::OidcDiscovery> oidc_discovery;
  std::string operator_username{kDefaultOperatorUsername};
  std::optional<std::string> operator_password;
  // Normalised addresses (in Password mode without OMBREL_ALLOWED_EMAILS:
  // the operator's user name as written).
  std::set<std::string, std::less<>> allowed_emails;
  // Key of session cookies, CSRF tokens and login state; empty in DevBypass.
  std::string session_secret;
  std::int64_t session_ttl_seconds = kDefaultSessionTtlSeconds;
  std::filesystem::path auth_log_path;
  // Where the files are (build_auth_config's argument).
  AuthPlaces places;

  // Read with the rest at start-up, for checks that handlers of other areas
  // make (auth/guard/guards.hpp) and for the task activity bridge:
  // origins that require_same_origin accepts besides `trusted_origins` (the
  // public URL's origin, OMBREL_DEPLOY_ALLOWED_HOSTS, OMBREL_HOSTED_HOST),
  std::set<std::string, std::less<>> same_origin_extra;
  // OMBREL_GATEWAY_TOKEN and OMBREL_TASK_ACTIVITY_TOKEN (trimmed).
  std::optional<std::string> gateway_token;
  std::optional<std::string> task_activity_token;
};

// Reads the settings of same_origin_extra, gateway_token and
// task_activity_token into `config`; none of them can refuse the start.
// build_auth_config calls it last.
void read_guard_settings(AuthConfig& config);

// The address build_auth_config will give `bind_host`, read ahead of it (a
// port the kernel picks for OMBREL_API_PORT=0 must be free there); nothing
// where the settings will refuse the start instead.
std::optional<std::string> expected_bind_host();

// OMBREL_PUBLIC_URL, else OMBREL_BASE_URL (both read_env_trimmed).
std::optional<std::string> public_url_candidate();

// Reads every authentication setting in the fixed decision order and returns
// the configuration or the first refusal. Generates and stores the operator
// password and session secret where the mode calls for them. The discovery
// document is not fetched here (build_auth_state does it). `served_port` is
// the port the service listens on: the default public URL of Password mode
// names it, so that the browser's origin matches.
// `places` says where the files are.
AuthResult<AuthConfig> build_auth_config(std::uint16_t served_port, const AuthPlaces& places);

// Trimmed, ASCII letters lower-cased; nothing when empty, without "@" or
// holding white space inside.
std::optional<std::string> normalize_email(std::string_view text);

// Comma-separated addresses through normalize_email; unusable pieces are
// skipped; an empty result is refused.
core::Result<std::set<std::string, std::less<>>> parse_allowed_emails(std::string_view text);

// A signed decimal integer (optional "+" or "-", digits only) between 300
// and 2592000.
core::Result<std::int64_t> parse_session_ttl(std::string_view text);

// OMBREL_AUTH_AUDIT_LOG, else the places' default_auth_log.
std::filesystem::path auth_audit_log_path(const AuthPlaces& places);

// The first Origin header is exactly "ombrel://app" or one of the desktop
// shell's two web-view origins (no trimming, no normalising).
bool is_trusted_app_origin(const http::Headers& headers);

// Bytes 0x20..0x7E and tab only: the header values the authentication layers
// are willing to look at.
bool is_visible_ascii(std::string_view text);

}  // namespace ombrel::auth
