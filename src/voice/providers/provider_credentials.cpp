#include "voice/providers/provider_credentials.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <ctime>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "core/text/unicode.hpp"
#include "embedded/scripts.hpp"
#include "http/server/address_settings.hpp"
#include "http/url/whatwg_url.hpp"
#include "json/writer.hpp"
#include "redaction/registry.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/runners/script_run.hpp"

namespace ombrel::voice {

namespace asio = boost::asio;

namespace {

// .env and auth.json are small; anything larger is not one of them.
constexpr std::size_t kKeyFileLimit = 1024 * 1024;
constexpr std::size_t kProviderReplyLimit = 1024 * 1024;
constexpr std::size_t kSignInOutputLimit = 64 * 1024;
constexpr std::size_t kCredentialMaxBytes = 8192;
constexpr std::size_t kErrorMessageMaxBytes = 240;

constexpr const char* kXaiKeyNames[] = {"XAI_API_KEY"};
constexpr const char* kGeminiKeyNames[] = {"GEMINI_API_KEY", "GOOGLE_API_KEY"};

constexpr std::string_view kXaiUnreachable = "xAI could not be reached. Try again.";
constexpr std::string_view kXaiNoCredential = "xAI returned no voice credential.";
constexpr std::string_view kGeminiUnreachable = "Gemini could not be reached. Try again.";
constexpr std::string_view kGeminiNoToken = "Gemini returned no voice token.";

ProviderFailure failure(int status, std::string_view message) { return {status, std::string(message)}; }

// "scheme://host[:port]" of a validated setting, with the scheme swapped for
// its WebSocket twin when `websocket` is set.
std::string endpoint_base(const std::string& setting, bool websocket) {
  auto url = http::parse_whatwg_url(setting);
  if (!url || !url->host) return setting;
  std::string scheme = url->scheme;
  if (websocket) scheme = scheme == "https" ? "wss" : "ws";
  return scheme + "://" + url->host_and_port();
}

std::string endpoint_host(const std::string& setting) {
  auto url = http::parse_whatwg_url(setting);
  return url && url->host ? url->hostname() : setting;
}

// The member of an object, or null for anything else.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const nlohmann::json* at_path(const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
  const nlohmann::json* at = &value;
  for (std::string_view key : keys) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

bool is_non_empty_string(const nlohmann::json* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

std::optional<std::int64_t> as_int64(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> usable_credential(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > kCredentialMaxBytes) return std::nullopt;
  return text;
}

// Strips every leading and trailing `quote`.
std::string_view strip_all(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

// The value of the first line of a .env text that assigns `name`.
std::optional<std::string> dotenv_value(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (core::trim(line.substr(0, eq)) != name) continue;
    std::string_view value = core::trim(line.substr(eq + 1));
    return std::string(strip_all(strip_all(value, '"'), '\''));
  }
  return std::nullopt;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = core::read_file(path, kKeyFileLimit);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool xai_sign_in_present(const std::string& agent_root) {
  auto text = read_utf8_file(tovrin::ProfileHome(agent_root).auth_json());
  if (!text) return false;
  nlohmann::json auth = nlohmann::json::parse(*text, nullptr, false);
  if (auth.is_discarded()) return false;
  return is_non_empty_string(at_path(auth, {"providers", "xai-oauth", "tokens", "refresh_token"})) ||
         is_non_empty_string(at_path(auth, {"providers", "xai-oauth", "tokens", "access_token"}));
}

// What a provider answered, or nothing when it could not be reached. A body
// that could not be read, or over the cap, is null.
struct ProviderReply {
  long status = 0;
  nlohmann::json body;
};

asio::awaitable<std::optional<ProviderReply>> post_to_provider(const ProviderCredentials& providers, std::string url,
                                                               std::pair<std::string, std::string> key_header,
                                                               std::string body) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back(std::move(key_header));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  http::ClientOptions options = provider_http_client(providers.settings());
  options.report_oversized_body = true;
  auto response = co_await http::fetch_detailed(providers.blocking(), std::move(request), std::move(options));
  if (!response) {
    const http::FetchFailure& failed = response.error();
    // A head that arrived with a body that did not: the status stands.
    if (failed.phase == http::FetchPhase::body && failed.error.code != core::ErrorCode::timeout) {
      co_return ProviderReply{failed.status, nullptr};
    }
    co_return std::nullopt;
  }
  ProviderReply reply{response->status, nullptr};
  if (!response->body_too_large) {
    reply.body = nlohmann::json::parse(response->body, nullptr, false);
    if (reply.body.is_discarded()) reply.body = nullptr;
  }
  co_return reply;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

ProviderFailure xai_refusal(const ProviderCredentials& providers, long status, const nlohmann::json& body) {
  const std::string message = core::to_lower_full(read_provider_error_message(body));
  if ((status == 402 || status == 403) && contains_any(message, {"credit", "subscription", "spending"})) {
    return failure(502, fmt::format("xAI says this account has no API credits for voice: Grok voice needs prepaid "
                                    "xAI API credits (or a plan that includes API access). Add credits at {}, or "
                                    "set an xAI API key with credits (XAI_API_KEY) in Tovrin.",
                                    endpoint_host(providers.settings().endpoints.xai_console)));
  }
  if (status == 401 || status == 403) {
    return failure(502, "xAI did not accept the credential. Sign in to xAI again in Tovrin, or check XAI_API_KEY.");
  }
  if (status == 429) return failure(502, "xAI is limiting voice sessions right now. Try again in a minute.");
  return failure(502, fmt::format("xAI could not start a voice session (HTTP {}).", status));
}

ProviderFailure gemini_refusal(long status, const nlohmann::json& body) {
  if (status == 401 || status == 403) {
    return failure(502, "Google did not accept the Gemini API key. Check GEMINI_API_KEY in Tovrin.");
  }
  if (status == 429) return failure(502, "Gemini is limiting voice sessions (quota). Try again in a minute.");
  const std::string message = read_provider_error_message(body);
  if (message.empty()) return failure(502, fmt::format("Gemini could not start a voice session (HTTP {}).", status));
  return failure(502, fmt::format("Gemini could not start a voice session (HTTP {}): {}", status, message));
}

// YYYY-MM-DDThh:mm:ssZ.
std::string utc_seconds_text(std::chrono::sys_seconds at) {
  const std::time_t seconds = at.time_since_epoch().count();
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32] = {0};
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

core::Clock::Duration scaled_duration(core::Clock::Duration d, double scale) {
  return std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double, std::nano>(
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) * scale));
}

}  // namespace

const std::optional<std::string>* ProviderKeys::find(std::string_view name) const {
  if (name == "XAI_API_KEY") return &xai_api_key;
  if (name == "GEMINI_API_KEY") return &gemini_api_key;
  if (name == "GOOGLE_API_KEY") return &google_api_key;
  return nullptr;
}

ProviderCredentialTimings ProviderCredentialTimings::scaled(double scale) {
  ProviderCredentialTimings timings;
  timings.sign_in_limit = scaled_duration(timings.sign_in_limit, scale);
  timings.failure_display = scaled_duration(timings.failure_display, scale);
  return timings;
}

ProviderCredentials::ProviderCredentials(ProviderCredentialSettings settings, const core::ServiceContext& context)
    : settings_(std::move(settings)), clock_(context.clock), pool_(context.blocking), diag_(context.diag) {}

const std::string& ProviderCredentials::agent_root() const { return settings_.layout->root(); }

ProviderCredentials::LockedFailures ProviderCredentials::provider_failures() const {
  return LockedFailures{std::unique_lock(failures_mutex_), failures_};
}

void ProviderCredentials::record_failure(VoiceProvider provider, std::string message) {
  const core::Clock::MonoTime now = clock_.mono_now();
  std::lock_guard lock(failures_mutex_);
  failures_[provider] = ProviderFailureEntry{std::move(message), now};
}

void ProviderCredentials::clear_failure(VoiceProvider provider) {
  std::lock_guard lock(failures_mutex_);
  failures_.erase(provider);
}

http::ClientOptions provider_http_client(const ProviderCredentialSettings& settings) {
  http::ClientOptions options;
  options.total_timeout = settings.timings.request_limit;
  options.connect_timeout = std::min(options.connect_timeout, settings.timings.request_limit);
  options.max_body = kProviderReplyLimit;
  options.follow_redirects = false;
  if (settings.tls_ca_file) options.ca_file = *settings.tls_ca_file;
  return options;
}

std::optional<std::string> lookup_provider_api_key(const ProviderKeys& keys, const std::string& agent_root,
                                                   std::span<const char* const> names) {
  std::optional<std::string> candidate;
  for (const char* name : names) {
    const std::optional<std::string>* value = keys.find(name);
    if (value != nullptr && *value) {
      candidate = **value;
      break;
    }
  }
  if (!candidate) {
    const std::optional<std::string> dotenv = read_utf8_file(tovrin::ProfileHome(agent_root).env_file());
    for (const char* name : names) {
      if (!dotenv) break;
      candidate = dotenv_value(*dotenv, name);
      if (candidate) break;
    }
  }
  if (!candidate) return std::nullopt;
  std::string_view key = core::trim(*candidate);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

ProviderCredentialSource find_provider_credential_source(const ProviderKeys& keys, const std::string& agent_root,
                                                         VoiceProvider provider) {
  using Kind = ProviderCredentialSource::Kind;
  switch (provider) {
    case VoiceProvider::openai:
      return {};
    case VoiceProvider::xai:
      if (auto key = lookup_provider_api_key(keys, agent_root, kXaiKeyNames)) return {Kind::api_key, std::move(*key)};
      if (xai_sign_in_present(agent_root)) return {Kind::sign_in, {}};
      return {};
    case VoiceProvider::gemini:
      if (auto key = lookup_provider_api_key(keys, agent_root, kGeminiKeyNames)) {
        return {Kind::api_key, std::move(*key)};
      }
      return {};
  }
  return {};
}

std::string sign_in_exception_name(std::string_view stderr_text) {
  while (!stderr_text.empty()) {
    const std::size_t start = stderr_text.rfind('\n', stderr_text.size() - 1);
    std::string_view line = start == std::string_view::npos ? stderr_text : stderr_text.substr(start + 1);
    stderr_text = start == std::string_view::npos ? std::string_view() : stderr_text.substr(0, start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = core::trim(line.substr(0, colon));
    const bool plain = std::all_of(name.begin(), name.end(), [](char ch) {
      return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
             ch == '_';
    });
    return plain ? std::string(name) : std::string("unknown");
  }
  return "unknown";
}

asio::awaitable<std::expected<std::string, ProviderFailure>> read_xai_sign_in_key(
    const ProviderCredentials& providers) {
  const auto unusable = std::unexpected(failure(503, kXaiSignInUnusableMessage));
  auto layout = providers.settings().layout;
  auto prepared = co_await core::blocking(providers.blocking(), [layout] {
    auto run = tovrin::install_script(*layout, embedded::xai_sign_in_script());
    if (run) run->env("TOVRIN_HOME", layout->root());
    return run;
  });
  if (!prepared) co_return unusable;
  prepared->deadline = providers.settings().timings.sign_in_limit;
  prepared->max_output = kSignInOutputLimit;
  auto ran = co_await tovrin::run_script(std::move(*prepared));
  if (!ran) co_return unusable;
  if (!ran->status.success()) {
    providers.diag().line("[voice-provider] xai sign-in unavailable: " + sign_in_exception_name(ran->stderr_bytes));
    co_return unusable;
  }
  nlohmann::json printed = nlohmann::json::parse(ran->stdout_bytes, nullptr, false);
  const nlohmann::json* key = member(printed, "api_key");
  if (!is_non_empty_string(key)) co_return unusable;
  co_return key->get<std::string>();
}

asio::awaitable<std::expected<ProviderCredential, ProviderFailure>> mint_xai_client_secret(
    const ProviderCredentials& providers, std::string key) {
  const std::string& api = providers.settings().endpoints.xai_api;
  const nlohmann::json request = {{"expires_after", {{"seconds", 300}}}};
  auto reply = co_await post_to_provider(providers, endpoint_base(api, false) + "/v1/realtime/client_secrets",
                                         {"Authorization", "Bearer " + key}, json::dump(request));
  if (!reply) co_return std::unexpected(failure(502, kXaiUnreachable));
  if (reply->status < 200 || reply->status > 299) co_return std::unexpected(xai_refusal(providers, reply->status, reply->body));

  const nlohmann::json* top_value = member(reply->body, "value");
  auto token = usable_credential(top_value != nullptr ? top_value : at_path(reply->body, {"client_secret", "value"}));
  if (!token) co_return std::unexpected(failure(502, kXaiNoCredential));
  const nlohmann::json* top_expiry = member(reply->body, "expires_at");
  ProviderCredential credential;
  credential.credential = std::move(*token);
  credential.expires_at =
      as_int64(top_expiry != nullptr ? top_expiry : at_path(reply->body, {"client_secret", "expires_at"}));
  credential.url = endpoint_base(api, true) + "/v1/realtime?model=grok-voice-latest";
  co_return credential;
}

asio::awaitable<std::expected<ProviderCredential, ProviderFailure>> mint_gemini_ephemeral_token(
    const ProviderCredentials& providers, std::string key, nlohmann::json gemini_setup) {
  const auto now = std::chrono::floor<std::chrono::seconds>(providers.clock().wall_now());
  const auto expires = now + std::chrono::seconds(1800);
  nlohmann::json request;
  request["bidiGenerateContentSetup"] = std::move(gemini_setup);
  request["expireTime"] = utc_seconds_text(expires);
  request["newSessionExpireTime"] = utc_seconds_text(now + std::chrono::seconds(120));
  request["uses"] = 1;
  const std::string& api = providers.settings().endpoints.gemini_api;
  auto reply = co_await post_to_provider(providers, endpoint_base(api, false) + "/v1beta/auth_tokens",
                                         {"x-goog-api-key", std::move(key)}, json::dump(request));
  if (!reply) co_return std::unexpected(failure(502, kGeminiUnreachable));
  if (reply->status < 200 || reply->status > 299) co_return std::unexpected(gemini_refusal(reply->status, reply->body));
  auto name = usable_credential(member(reply->body, "name"));
  if (!name) co_return std::unexpected(failure(502, kGeminiNoToken));
  ProviderCredential credential;
  credential.credential = std::move(*name);
  credential.expires_at = expires.time_since_epoch().count();
  credential.url = endpoint_base(api, true) +
                   "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContentConstrained";
  co_return credential;
}

std::string read_provider_error_message(const nlohmann::json& body) {
  std::string text;
  const nlohmann::json* error = member(body, "error");
  if (const nlohmann::json* message = error != nullptr ? member(*error, "message") : nullptr) {
    if (message->is_string()) text = message->get<std::string>();
  } else if (error != nullptr && error->is_string()) {
    text = error->get<std::string>();
  }
  if (text.empty()) return text;
  std::string redacted = redaction::redact_text(text, redaction::PathPolicy::Label, true).text;
  return std::string(core::truncate_bytes(redacted, kErrorMessageMaxBytes));
}

asio::awaitable<std::expected<ProviderCredential, ProviderFailure>> resolve_voice_provider_credential(
    ProviderCredentials& providers, VoiceProvider provider, nlohmann::json gemini_setup) {
  const ProviderKeys keys = providers.settings().keys;
  const std::string root = providers.agent_root();
  ProviderCredentialSource source =
      co_await core::blocking(providers.blocking(),
                              [keys, root, provider] { return find_provider_credential_source(keys, root, provider); });

  std::expected<ProviderCredential, ProviderFailure> outcome;
  using Kind = ProviderCredentialSource::Kind;
  if (source.kind == Kind::none) {
    outcome = std::unexpected(
        failure(503, provider == VoiceProvider::xai ? kXaiNoSourceMessage : kGeminiNoSourceMessage));
  } else if (provider == VoiceProvider::xai) {
    std::expected<std::string, ProviderFailure> key = std::move(source.key);
    if (source.kind == Kind::sign_in) key = co_await read_xai_sign_in_key(providers);
    if (key) {
      outcome = co_await mint_xai_client_secret(providers, std::move(*key));
    } else {
      outcome = std::unexpected(std::move(key.error()));
    }
  } else {
    outcome = co_await mint_gemini_ephemeral_token(providers, std::move(source.key), std::move(gemini_setup));
  }

  if (outcome) {
    providers.clear_failure(provider);
  } else {
    providers.diag().line(
        fmt::format("[voice-provider] {} refused: status={}", voice_provider_name(provider), outcome.error().status));
    providers.record_failure(provider, outcome.error().message);
  }
  co_return outcome;
}

}  // namespace ombrel::voice
