#include "fleet/peers/peer_registry.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "http/client/loopback.hpp"
#include "http/url/whatwg_url.hpp"
#include "json/yaml.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace ombrel::fleet {

namespace {

using records::PeerErrorKind;

// The registry and credential files are the operator's own; a bound keeps a
// runaway file from being read whole on every request.
constexpr std::size_t kPeerFileCap = 4 * 1024 * 1024;

std::optional<std::string> read_platform_text(const std::string& path) {
  auto text = core::read_file(path, kPeerFileCap);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The top-level value of `key`; of a repeated key the later one.
const json::YamlValue* top_level(const json::YamlValue& document, std::string_view key) {
  const json::YamlValue* found = nullptr;
  for (const auto& [k, v] : document.members) {
    if (k->is_scalar() && k->text == key) found = v.get();
  }
  return found;
}

std::string credential_variable(std::string_view peer_name) {
  std::string name(kPeerCredentialPrefix);
  for (const char ch : peer_name) {
    if (ch == '-') name.push_back('_');
    else if (ch >= 'a' && ch <= 'z') name.push_back(static_cast<char>(ch - 'a' + 'A'));
    else name.push_back(ch);
  }
  name += kPeerCredentialSuffix;
  return name;
}

std::string_view strip_all(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

// The value the first line setting `variable` gives, as written after "=".
std::optional<std::string> dotenv_value(std::string_view text, std::string_view variable) {
  constexpr std::string_view kExport = "export ";
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.size() >= kExport.size() && line.starts_with(kExport)) line.remove_prefix(kExport.size());
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (core::trim(line.substr(0, eq)) != variable) continue;
    return std::string(strip_all(strip_all(core::trim(line.substr(eq + 1)), '"'), '\''));
  }
  return std::nullopt;
}

std::optional<std::string> non_blank(std::string_view value) {
  const std::string_view trimmed = core::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

bool is_bound_identifier(std::string_view value) {
  if (value.empty() || value.size() > 64 || value.front() == '-') return false;
  for (const char ch : value) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    ch == '_';
    if (!ok) return false;
  }
  return true;
}

PeerRegistry list_bot_peers(std::string_view agent_home) {
  PeerRegistry registry;
  const auto text = read_platform_text(tovrin::ProfileHome(std::string(agent_home)).config_yaml());
  if (!text) return registry;
  json::StrictYamlLimits limits;
  limits.allow_repeated_keys = true;
  const auto document = json::read_strict_yaml(*text, limits);
  if (!document || !(*document)->is_mapping()) return registry;
  const json::YamlValue* peers = top_level(**document, "bot_peers");
  if (peers == nullptr || !peers->is_mapping()) return registry;
  // In document order, so that a later entry of the same name replaces an
  // earlier one; the map keeps byte order.
  for (const auto& [key, entry] : peers->members) {
    if (!key->is_scalar()) continue;
    const auto name = tovrin::yaml_string(key->scalar_node());
    if (!name) continue;
    auto value = json::yaml_value_to_json(*entry);
    if (!value) continue;
    if (!is_bound_identifier(*name)) continue;
    registry.insert_or_assign(*name, std::move(*value));
  }
  return registry;
}

std::optional<std::string> peer_credential(const PeerSettings& settings, std::string_view agent_home,
                                           std::string_view peer_name) {
  const std::string variable = credential_variable(peer_name);
  if (const auto it = settings.credential_variables.find(variable);
      it != settings.credential_variables.end() && core::is_valid_utf8(it->second)) {
    return non_blank(it->second);
  }
  const auto text = read_platform_text(tovrin::ProfileHome(std::string(agent_home)).env_file());
  if (!text) return std::nullopt;
  const auto value = dotenv_value(*text, variable);
  if (!value) return std::nullopt;
  return non_blank(*value);
}

records::PeerError peer_error(PeerErrorKind kind, std::string message, bool retryable) {
  records::PeerError error;
  error.kind = kind;
  error.message = std::move(message);
  error.retryable = retryable;
  return error;
}

std::expected<PeerTarget, records::PeerError> resolve_peer_target(const PeerSettings& settings,
                                                                  std::string_view agent_home,
                                                                  std::string_view peer_name,
                                                                  const std::optional<std::string>& profile_name) {
  const std::string name(core::trim(peer_name));
  std::optional<std::string> profile;
  if (profile_name) profile = std::string(core::trim(*profile_name));
  if (!is_bound_identifier(name) || (profile && !is_bound_identifier(*profile))) {
    return std::unexpected(peer_error(PeerErrorKind::invalid_request,
                                      "peer_name and profile_name must be bounded Tovrin identifiers", false));
  }
  const PeerRegistry registry = list_bot_peers(agent_home);
  const auto entry = registry.find(name);
  if (entry == registry.end()) {
    return std::unexpected(
        peer_error(PeerErrorKind::not_found, fmt::format("Tovrin peer '{}' is not registered", name), false));
  }
  std::string url_text;
  if (entry->second.is_object()) {
    const auto url = entry->second.find("url");
    if (url != entry->second.end() && url->is_string()) url_text = url->get<std::string>();
  }
  auto url = http::parse_whatwg_url(url_text);
  if (!url) {
    return std::unexpected(peer_error(PeerErrorKind::protocol_mismatch,
                                      fmt::format("Tovrin peer '{}' has an invalid HTTP(S) URL", name), false));
  }
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(
        peer_error(PeerErrorKind::protocol_mismatch, "Tovrin peer URL must use HTTP or HTTPS", false));
  }
  // The credential goes out as a bearer token: in clear text only to this
  // machine.
  if (url->scheme == "http" && !(url->host && http::is_credential_loopback_host(*url->host))) {
    return std::unexpected(peer_error(PeerErrorKind::protocol_mismatch,
                                      fmt::format("Tovrin peer '{}' must use HTTPS unless it is on this host", name),
                                      false));
  }
  if (profile) {
    url = http::parse_whatwg_url_with_base(fmt::format("p/{}/", *profile), *url);
    if (!url) {
      return std::unexpected(
          peer_error(PeerErrorKind::protocol_mismatch, "Tovrin peer profile URL could not be constructed", false));
    }
  }
  auto token = peer_credential(settings, agent_home, name);
  if (!token) {
    return std::unexpected(peer_error(
        PeerErrorKind::auth_failed, fmt::format("Tovrin peer '{}' has no backend credential configured", name), false));
  }
  return PeerTarget{name, url->href(), std::move(*token)};
}

std::string profile_or_default(const std::optional<std::string>& profile_name) {
  if (profile_name) {
    const std::string_view trimmed = core::trim(*profile_name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "default";
}

std::string peer_gateway_id(std::string_view peer_name) { return fmt::format("peer:{}", peer_name); }

records::PeerError bot_chat_contract_gate() {
  return peer_error(PeerErrorKind::protocol_mismatch,
                    fmt::format("peer Bot Chat is unavailable: Tovrin must advertise {} before Ombrel can discover or "
                                "create the hidden canonical session",
                                kBotChatHiddenRegistryContract),
                    false);
}

void PeerSettings::scale_deadlines(double scale) {
  auto shrink = [scale](std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d * scale);
  };
  connect_timeout = shrink(connect_timeout);
  request_timeout = shrink(request_timeout);
}

}  // namespace ombrel::fleet
