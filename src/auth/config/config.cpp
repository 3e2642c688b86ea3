#include "auth/config/config.hpp"

#include "auth/credentials.hpp"
#include "core/env/env.hpp"
#include "core/text/text.hpp"
#include "http/head/headers.hpp"
#include "http/url/whatwg_url.hpp"

#include <fmt/format.h>

#include <limits>

namespace ombrel::auth {

namespace fs = std::filesystem;

namespace {

AuthError config_error(core::Error e) { return AuthError::config(std::move(e.message)); }

std::optional<std::string> first_set(const char* primary, const char* legacy) {
  if (auto v = core::read_env_trimmed(primary)) return v;
  return core::read_env_trimmed(legacy);
}

bool is_set(const char* name) { return core::read_env_trimmed(name).has_value(); }

core::Result<std::string> bind_host_setting(AuthMode mode) {
  // The confirmation counts only for an address that needs it, so its
  // refusal is handed over rather than returned here.
  return http::resolve_bind_host(core::read_env_trimmed("OMBREL_BIND_HOST"),
                                 core::read_security_switch("OMBREL_ALLOW_PUBLIC_BIND"), mode == AuthMode::DevBypass);
}

// An entry of a host setting as an https origin; a full http(s) URL is taken
// as its own origin.
std::optional<std::string> origin_of_host_entry(std::string_view entry) {
  entry = core::trim(entry);
  if (entry.empty()) return std::nullopt;
  if (entry.find("://") != std::string_view::npos) return http::normalize_origin(entry);
  return http::normalize_origin("https://" + std::string(entry));
}


struct OperatorCredentials {
  std::string username;
  std::optional<std::string> password;
};

std::string configured_username() {
  if (auto name = core::read_env_trimmed("AUTH_OPERATOR_USERNAME")) return std::move(*name);
  return std::string(kDefaultOperatorUsername);
}

OperatorCredentials read_operator_credentials() {
  OperatorCredentials out;
  if (auto basic = core::read_env_trimmed("AUTH_BASIC_CREDENTIALS")) {
    const std::size_t colon = basic->find(':');
    if (colon == std::string::npos) {
      out.username = configured_username();
      out.password = *basic;
      return out;
    }
    const std::string_view user = core::trim(std::string_view(*basic).substr(0, colon));
    const std::string_view pass = core::trim(std::string_view(*basic).substr(colon + 1));
    out.username = user.empty() ? configured_username() : std::string(user);
    if (!pass.empty()) out.password = std::string(pass);
    return out;
  }
  out.username = configured_username();
  out.password = first_set("AUTH_PASSWORD", "OMBREL_AUTH_PASSWORD");
  return out;
}

AuthResult<AuthMode> choose_mode(const std::optional<std::string>& requested, bool password_configured,
                                 bool client_id_configured) {
  if (!requested) {
    if (!password_configured) return AuthMode::Google;
    return client_id_configured ? AuthMode::Hybrid : AuthMode::Password;
  }
  const std::string word = core::ascii_lower(*requested);
  if (word == "password") return AuthMode::Password;
  if (word == "google") return password_configured ? AuthMode::Hybrid : AuthMode::Google;
  if (word == "hybrid") return AuthMode::Hybrid;
  if (word == "self-hosted" || word == "self_hosted" || word == "selfhosted") return AuthMode::SelfHosted;
  return auth_fail(
      AuthError::config("OMBREL_OIDC_PROVIDER must be `password`, `google`, `self-hosted`, or `hybrid`"));
}

}  // namespace

std::optional<std::string> normalize_email(std::string_view text) {
  const std::string_view trimmed = core::trim(text);
  if (trimmed.empty()) return std::nullopt;
  std::string out = core::ascii_lower(trimmed);
  if (out.find('@') == std::string::npos) return std::nullopt;
  for (std::size_t pos = 0; pos < out.size();) {
    const core::Utf8Step step = core::utf8_decode_at(out, pos);
    if (step.length == 0) break;
    if (core::is_white_space(step.scalar)) return std::nullopt;
    pos += step.length;
  }
  return out;
}

core::Result<std::set<std::string, std::less<>>> parse_allowed_emails(std::string_view text) {
  std::set<std::string, std::less<>> out;
  while (true) {
    const std::size_t comma = text.find(',');
    if (auto email = normalize_email(text.substr(0, comma))) out.insert(std::move(*email));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (out.empty()) return core::fail("OMBREL_ALLOWED_EMAILS must include at least one email");
  return out;
}

core::Result<std::int64_t> parse_session_ttl(std::string_view text) {
  const char* kNotInteger = "OMBREL_AUTH_SESSION_TTL_SECONDS must be an integer";
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return core::fail(kNotInteger);
  // Accumulated as a negative number so that the most negative value fits.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return core::fail(kNotInteger);
    const int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return core::fail(kNotInteger);
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return core::fail(kNotInteger);
    value = -value;
  }
  if (value < kMinSessionTtlSeconds || value > kMaxSessionTtlSeconds) {
    return core::fail(fmt::format("OMBREL_AUTH_SESSION_TTL_SECONDS must be between {} and {}", kMinSessionTtlSeconds,
                                  kMaxSessionTtlSeconds));
  }
  return value;
}

fs::path auth_audit_log_path(const AuthPlaces& places) {
  if (auto configured = core::read_env_trimmed("OMBREL_AUTH_AUDIT_LOG")) return fs::path(*configured);
  return places.default_auth_log;
}

bool is_visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return true;
}

bool is_trusted_app_origin(const http::Headers& headers) {
  const auto origin = headers.get("origin");
  if (!origin || origin->empty() || !is_visible_ascii(*origin)) return false;
  if (*origin == http::kAppOrigin) return true;
  for (const std::string& webview : http::desktop_webview_origins()) {
    if (*origin == webview) return true;
  }
  return false;
}

std::optional<std::string> expected_bind_host() {
  auto bypass = core::read_security_switch("OMBREL_AUTH_DEV_BYPASS");
  if (!bypass) return std::nullopt;
  auto host = bind_host_setting(*bypass ? AuthMode::DevBypass : AuthMode::Password);
  if (!host) return std::nullopt;
  return std::move(*host);
}

namespace {

// Every setting that can refuse the start, in the fixed decision order.
AuthResult<AuthConfig> read_auth_settings(std::uint16_t served_port, const AuthPlaces& places) {
  AuthConfig config;
  config.places = places;
  const std::optional<std::string> candidate = public_url_candidate();

  // A weakening switch: only an explicit "on" word turns it on, and a value
  // that is neither on nor off is refused rather than guessed.
  auto bypass = core::read_security_switch("OMBREL_AUTH_DEV_BYPASS");
  if (!bypass) return auth_fail(config_error(std::move(bypass.error())));
  if (*bypass) {
    config.mode = AuthMode::DevBypass;
    config.public_url = candidate ? *candidate : std::string(kDevBypassPublicUrl);
    auto url = http::parse_public_url_setting(config.public_url, "OMBREL_PUBLIC_URL");
    if (!url) return auth_fail(config_error(std::move(url.error())));
    if (!http::is_loopback_url_host(*url)) {
      return auth_fail(AuthError::config("OMBREL_AUTH_DEV_BYPASS=1 is allowed only with a loopback public URL"));
    }
    auto origins = http::build_trusted_origins(config.public_url, true, core::read_env_trimmed("OMBREL_TRUSTED_ORIGINS"));
    if (!origins) return auth_fail(config_error(std::move(origins.error())));
    config.trusted_origins = std::move(*origins);
    auto host = bind_host_setting(AuthMode::DevBypass);
    if (!host) return auth_fail(config_error(std::move(host.error())));
    config.bind_host = std::move(*host);
    config.session_ttl_seconds = kDefaultSessionTtlSeconds;
    config.auth_log_path = auth_audit_log_path(config.places);
    return config;
  }

  OperatorCredentials credentials = read_operator_credentials();
  config.operator_username = credentials.username;

  std::optional<std::string> requested = first_set("OMBREL_OIDC_PROVIDER", "OMBREL_AUTH_MODE");
  const bool client_id_configured = is_set("OMBREL_OIDC_CLIENT_ID") || is_set("OMBREL_GOOGLE_OIDC_CLIENT_ID");
  auto mode = choose_mode(requested, credentials.password.has_value(), client_id_configured);
  if (!mode) return std::unexpected(std::move(mode.error()));
  config.mode = *mode;

  if (auto ttl_text = core::read_env_trimmed("OMBREL_AUTH_SESSION_TTL_SECONDS")) {
    auto ttl = parse_session_ttl(*ttl_text);
    if (!ttl) return auth_fail(config_error(std::move(ttl.error())));
    config.session_ttl_seconds = *ttl;
  }

  if (config.mode == AuthMode::Password) {
    config.public_url = candidate ? *candidate : fmt::format("http://localhost:{}", served_port);
  } else if (candidate) {
    config.public_url = *candidate;
  } else {
    return auth_fail(AuthError::config("OMBREL_PUBLIC_URL is required"));
  }
  if (auto valid = http::validate_public_url(config.public_url); !valid) {
    return auth_fail(config_error(std::move(valid.error())));
  }
  auto origins = http::build_trusted_origins(config.public_url, config.mode == AuthMode::DevBypass,
                                              core::read_env_trimmed("OMBREL_TRUSTED_ORIGINS"));
  if (!origins) return auth_fail(config_error(std::move(origins.error())));
  config.trusted_origins = std::move(*origins);

  if (config.mode == AuthMode::Password) {
    if (credentials.password) {
      config.operator_password = std::move(credentials.password);
    } else {
      auto loaded = load_operator_password(config.places, config.operator_username);
      if (!loaded) return auth_fail(config_error(std::move(loaded.error())));
      config.operator_password = std::move(*loaded);
    }
    if (auto emails = core::read_env_trimmed("OMBREL_ALLOWED_EMAILS")) {
      auto parsed = parse_allowed_emails(*emails);
      if (!parsed) return auth_fail(config_error(std::move(parsed.error())));
      config.allowed_emails = std::move(*parsed);
    } else {
      config.allowed_emails = {config.operator_username};
    }
    auto secret = load_session_secret(config.places);
    if (!secret) return auth_fail(config_error(std::move(secret.error())));
    config.session_secret = std::move(*secret);
    auto host = bind_host_setting(AuthMode::Password);
    if (!host) return auth_fail(config_error(std::move(host.error())));
    config.bind_host = std::move(*host);
    config.auth_log_path = auth_audit_log_path(config.places);
    return config;
  }

  if (config.mode == AuthMode::SelfHosted) {
    for (const char* name : {"OMBREL_OIDC_CLIENT_SECRET", "OMBREL_GOOGLE_OIDC_CLIENT_ID",
                             "OMBREL_GOOGLE_OIDC_CLIENT_SECRET", "OMBREL_GOOGLE_OIDC_ISSUER",
                             "OMBREL_GOOGLE_OIDC_SCOPES"}) {
      if (is_set(name)) {
        return auth_fail(AuthError::config(
            "self-hosted OIDC public client must not configure a client secret or legacy Google provider variables"));
      }
    }
    auto issuer = core::require_env("OMBREL_OIDC_ISSUER");
    if (!issuer) return auth_fail(config_error(std::move(issuer.error())));
    auto client_id = core::require_env("OMBREL_OIDC_CLIENT_ID");
    if (!client_id) return auth_fail(config_error(std::move(client_id.error())));
    config.oidc_issuer = std::move(*issuer);
    config.oidc_client_id = std::move(*client_id);
    config.oidc_scopes = core::read_env_trimmed("OMBREL_OIDC_SCOPES").value_or(std::string(kDefaultOidcScopes));
  } else {
    config.oidc_issuer = first_set("OMBREL_OIDC_ISSUER", "OMBREL_GOOGLE_OIDC_ISSUER").value_or(std::string(kGoogleIssuer));
    auto client_id = first_set("OMBREL_OIDC_CLIENT_ID", "OMBREL_GOOGLE_OIDC_CLIENT_ID");
    if (!client_id) {
      return auth_fail(AuthError::config("OMBREL_OIDC_CLIENT_ID (or legacy OMBREL_GOOGLE_OIDC_CLIENT_ID) is required"));
    }
    auto client_secret = first_set("OMBREL_OIDC_CLIENT_SECRET", "OMBREL_GOOGLE_OIDC_CLIENT_SECRET");
    if (!client_secret) {
      return auth_fail(AuthError::config(
          "OMBREL_OIDC_CLIENT_SECRET (or legacy OMBREL_GOOGLE_OIDC_CLIENT_SECRET) is required for Google"));
    }
    config.oidc_client_id = std::move(*client_id);
    config.oidc_client_secret = std::move(*client_secret);
    config.oidc_scopes =
        first_set("OMBREL_OIDC_SCOPES", "OMBREL_GOOGLE_OIDC_SCOPES").value_or(std::string(kDefaultOidcScopes));
  }

  if (auto valid = http::validate_url_setting(config.oidc_issuer, "configured OIDC issuer"); !valid) {
    return auth_fail(config_error(std::move(valid.error())));
  }
  auto emails = core::require_env("OMBREL_ALLOWED_EMAILS");
  if (!emails) return auth_fail(config_error(std::move(emails.error())));
  auto parsed = parse_allowed_emails(*emails);
  if (!parsed) return auth_fail(config_error(std::move(parsed.error())));
  config.allowed_emails = std::move(*parsed);

  auto secret = core::require_env("OMBREL_SESSION_SECRET");
  if (!secret) return auth_fail(config_error(std::move(secret.error())));
  if (secret->size() < kSessionSecretMinBytes) {
    return auth_fail(AuthError::config("OMBREL_SESSION_SECRET must be at least 32 bytes"));
  }
  config.session_secret = std::move(*secret);

  if (config.mode == AuthMode::Hybrid) {
    if (credentials.password) {
      config.operator_password = std::move(credentials.password);
    } else {
      auto loaded = load_operator_password(config.places, config.operator_username);
      if (!loaded) return auth_fail(config_error(std::move(loaded.error())));
      config.operator_password = std::move(*loaded);
    }
  }
  auto host = bind_host_setting(config.mode);
  if (!host) return auth_fail(config_error(std::move(host.error())));
  config.bind_host = std::move(*host);
  config.auth_log_path = auth_audit_log_path(config.places);
  return config;
}

}  // namespace

std::optional<std::string> public_url_candidate() {
  if (auto url = core::read_env_trimmed("OMBREL_PUBLIC_URL")) return url;
  return core::read_env_trimmed("OMBREL_BASE_URL");
}

void read_guard_settings(AuthConfig& config) {
  if (auto public_url = core::read_env_trimmed("OMBREL_PUBLIC_URL")) {
    if (auto url = http::parse_whatwg_url(*public_url);
        url && (url->scheme == "http" || url->scheme == "https") && !url->has_credentials()) {
      if (auto origin = http::normalize_origin(*public_url)) config.same_origin_extra.insert(std::move(*origin));
    }
  }
  if (auto hosts = core::read_env_trimmed("OMBREL_DEPLOY_ALLOWED_HOSTS")) {
    std::string_view rest = *hosts;
    while (true) {
      const std::size_t comma = rest.find(',');
      if (auto origin = origin_of_host_entry(rest.substr(0, comma))) config.same_origin_extra.insert(std::move(*origin));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // A hosted deployment of this service is trusted only when the operator
  // names its host; there is no built-in one.
  if (auto hosted = core::read_env_trimmed("OMBREL_HOSTED_HOST"); hosted && !core::ascii_iequals(*hosted, "none")) {
    if (auto origin = origin_of_host_entry(*hosted)) config.same_origin_extra.insert(std::move(*origin));
  }
  config.gateway_token = core::read_env_trimmed("OMBREL_GATEWAY_TOKEN");
  config.task_activity_token = core::read_env_trimmed("OMBREL_TASK_ACTIVITY_TOKEN");
}

AuthResult<AuthConfig> build_auth_config(std::uint16_t served_port, const AuthPlaces& places) {
  auto config = read_auth_settings(served_port, places);
  if (config) read_guard_settings(*config);
  return config;
}

}  // namespace ombrel::auth
