#include "files/gateway/client.hpp"

#include <utility>

#include "audit/context.hpp"
#include "core/runtime/blocking.hpp"
#include "core/text/text.hpp"
#include "files/roots.hpp"
#include "http/error_status.hpp"
#include "http/client/loopback.hpp"
#include "http/server/tls_settings.hpp"
#include "tovrin/gateways/gateways.hpp"

namespace ombrel::files {

namespace asio = boost::asio;

namespace {

using records::ManagedFileScope;

bool is_printable_header_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

bool has_no_store(std::string_view value) {
  while (true) {
    const auto comma = value.find(',');
    if (core::trim(value.substr(0, comma)) == "no-store") return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

std::string display_path(std::string_view relative_path) {
  const auto parsed = parse_relative_path(relative_path);
  if (!parsed || is_denied_path(std::span<const std::string>(*parsed))) return "[denied]";
  std::string joined = join_relative_path(*parsed);
  return joined.empty() ? std::string(".") : joined;
}

// The outcome of the exchange in the contract's order: the status, then the
// headers; the body is judged by the caller.
std::expected<http::ClientResponse, ManagedFileError> judge_exchange(
    std::expected<http::ClientResponse, http::FetchFailure> exchange, const FilesCallOptions& options) {
  const auto status_error = [&](long status) {
    return options.any_failure_unreachable ? ManagedFileError::gateway_unreachable : files_status_error(status);
  };
  if (!exchange) {
    const auto& failure = exchange.error();
    if (failure.phase == http::FetchPhase::before_head) return std::unexpected(ManagedFileError::gateway_unreachable);
    if (failure.status < 200 || failure.status > 299) return std::unexpected(status_error(failure.status));
    // The body was cut (the time limit included); its headers are gone with
    // the exchange, so only the cut can be told.
    return std::unexpected(failure.oversized ? ManagedFileError::too_large : ManagedFileError::unreadable);
  }
  if (exchange->status < 200 || exchange->status > 299) return std::unexpected(status_error(exchange->status));
  if (auto checked = check_files_reply_headers(exchange->headers, options.json_expected); !checked) {
    return std::unexpected(checked.error());
  }
  return std::move(*exchange);
}

// The token, or none when it must not travel to `url`; the first withheld
// call to a gateway is reported.
std::optional<std::string> travelling_token(const FilesClient& client, const ManagedFileScope& scope,
                                            std::string_view url, std::string token) {
  if (http::credential_may_go_to(url)) return token;
  if (client.notices->first_time(scope.gateway_id) && client.diag != nullptr) {
    client.diag->line("[WARN] managed files: token withheld from plain http gateway " +
                      sanitize_display_text(scope.gateway_id, kAuditFieldLimit));
  }
  return std::nullopt;
}

}  // namespace

bool WithheldTokenNotices::first_time(std::string_view gateway_id) {
  std::lock_guard lock(mutex_);
  return reported_.emplace(gateway_id).second;
}

core::Result<void> check_target_identifiers(std::string_view gateway_id, std::string_view profile_name) {
  if (auto gateway = tovrin::validate_fleet_identifier(gateway_id, "gateway id"); !gateway) {
    return std::unexpected(std::move(gateway.error()));
  }
  if (auto profile = tovrin::validate_fleet_identifier(profile_name, "profile name"); !profile) {
    return std::unexpected(std::move(profile.error()));
  }
  return {};
}

namespace {

// A scope the fleet does not give, with the contract's text: 404 for an
// unknown gateway or profile, 503 for a gateway that cannot be reached.
core::Error scope_error(ManagedFileError error) {
  const std::string message(managed_file_error_info(error).message);
  switch (error) {
    case ManagedFileError::unknown_gateway:
    case ManagedFileError::unknown_profile:
      return core::Error{message, core::ErrorCode::not_found};
    case ManagedFileError::gateway_unreachable:
      return core::Error{message, core::ErrorCode::unavailable};
    default:
      return core::Error{message, core::ErrorCode::unspecified};
  }
}

}  // namespace

std::expected<ManagedFileScope, ManagedFileError> scope_in_fleet(const tovrin::FleetSnapshot& fleet,
                                                                 std::string_view gateway_id,
                                                                 std::string_view profile_name) {
  const tovrin::FleetGatewayRow* row = nullptr;
  for (const auto& candidate : fleet.gateways) {
    if (candidate.gateway_id == gateway_id) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) return std::unexpected(ManagedFileError::unknown_gateway);
  if (!row->reachable) return std::unexpected(ManagedFileError::gateway_unreachable);
  bool known = false;
  for (const auto& profile : row->profiles) {
    if (profile.profile_name == profile_name) {
      known = true;
      break;
    }
  }
  if (!known) return std::unexpected(ManagedFileError::unknown_profile);
  ManagedFileScope scope;
  scope.gateway_id = row->gateway_id;
  scope.profile_name = std::string(profile_name);
  scope.gateway_label = row->label;
  scope.locality = row->kind == records::GatewayKind::local ? records::ManagedFileLocality::local
                                                            : records::ManagedFileLocality::remote;
  return scope;
}

asio::awaitable<core::Result<ManagedFileScope>> resolve_managed_file_target(const FilesClient& client,
                                                                            std::string_view gateway_id,
                                                                            std::string_view profile_name) {
  if (auto checked = check_target_identifiers(gateway_id, profile_name); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // The names outlive the probe's suspension in the caller's request.
  const std::string gateway(gateway_id);
  const std::string profile(profile_name);
  const auto fleet =
      co_await tovrin::probe_all_gateways(*client.fleet.inventory, client.fleet.sources, *client.clock,
                                          *client.blocking, client.fleet.fanout);
  auto scope = scope_in_fleet(fleet, gateway, profile);
  if (!scope) co_return std::unexpected(scope_error(scope.error()));
  co_return std::move(*scope);
}

std::expected<std::string, ManagedFileError> lookup_files_gateway_url(const std::optional<std::string>& registry_path,
                                                                      std::string_view gateway_id) {
  const auto registry = tovrin::load_gateway_registry(registry_path);
  for (const auto& gateway : registry.gateways) {
    if (gateway.id != gateway_id) continue;
    const bool callable = gateway.kind == records::GatewayKind::remote || gateway.kind == records::GatewayKind::cloud;
    if (!callable || !gateway.url) return std::unexpected(ManagedFileError::gateway_unreachable);
    return *gateway.url;
  }
  return std::unexpected(ManagedFileError::unknown_gateway);
}

http::ClientOptions build_files_http_client(const FilesClientSettings& settings, std::size_t body_limit) {
  http::ClientOptions options;
  options.connect_timeout = settings.total_limit;
  options.total_timeout = settings.total_limit;
  options.follow_redirects = false;
  options.fresh_connection = true;
  options.max_body = body_limit;
  options.report_oversized_body = true;
  http::apply_tls_ca_setting(options, settings.ca_file);
  return options;
}

http::ClientRequest forward_files_request(std::string_view base_url, std::string_view operation_path,
                                          const std::optional<std::string>& token, const ManagedFileScope& scope,
                                          const FilesTarget& target) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  http::ClientRequest request;
  request.method = "GET";
  request.url.append(base_url).append(operation_path);
  request.url.append("?gateway_id=").append(http::form_urlencode(scope.gateway_id));
  request.url.append("&profile_name=").append(http::form_urlencode(scope.profile_name));
  if (target.root_id) request.url.append("&root_id=").append(http::form_urlencode(*target.root_id));
  if (target.relative_path) request.url.append("&relative_path=").append(http::form_urlencode(*target.relative_path));
  if (token) request.headers.emplace_back(std::string(kFilesTokenHeader), *token);
  return request;
}

ManagedFileError files_status_error(long status) {
  switch (status) {
    case 400:
      return ManagedFileError::invalid_path;
    case 403:
      return ManagedFileError::capability_unavailable;
    case 404:
      return ManagedFileError::path_unavailable;
    case 413:
      return ManagedFileError::too_large;
    case 415:
      return ManagedFileError::type_not_allowed;
    default:
      return ManagedFileError::gateway_unreachable;
  }
}

std::expected<void, ManagedFileError> check_files_reply_headers(const http::Headers& headers, bool json_expected) {
  const auto mismatch = std::unexpected(ManagedFileError::scope_mismatch);
  const auto cache = headers.get("cache-control");
  if (!cache || !is_printable_header_text(*cache) || !has_no_store(*cache)) return mismatch;
  const auto sniff = headers.get("x-content-type-options");
  if (!sniff || *sniff != "nosniff") return mismatch;
  if (json_expected) {
    const auto type = headers.get("content-type");
    if (!type || !is_printable_header_text(*type) || !type->starts_with("application/json")) return mismatch;
  }
  return {};
}

std::expected<std::string, ManagedFileError> read_bounded_files_body(const http::ClientResponse& reply,
                                                                     std::size_t limit) {
  if (reply.body_too_large || reply.body.size() > limit) return std::unexpected(ManagedFileError::too_large);
  return reply.body;
}

asio::awaitable<std::expected<http::ClientResponse, ManagedFileError>> exchange_files_gateway(
    const FilesClient& client, const ManagedFileScope& scope, std::string_view operation_path,
    const FilesTarget& target, FilesCallOptions options) {
  const std::string path(operation_path);
  auto url = co_await core::blocking(*client.blocking, [registry = client.fleet.sources.registry_path,
                                                        gateway = scope.gateway_id] {
    return lookup_files_gateway_url(registry, gateway);
  });
  if (!url) co_return std::unexpected(url.error());
  auto token = managed_files_token(client.tokens, scope.gateway_id, scope.profile_name);
  if (!token) co_return std::unexpected(ManagedFileError::capability_unavailable);
  // A token that cannot be a header value would end the request's head early.
  if (!is_printable_header_text(*token)) co_return std::unexpected(ManagedFileError::gateway_unreachable);
  auto request = forward_files_request(*url, path, travelling_token(client, scope, *url, std::move(*token)), scope,
                                       target);
  auto exchange = co_await http::fetch_detailed(*client.blocking, std::move(request),
                                                build_files_http_client(client.settings, options.body_limit));
  co_return judge_exchange(std::move(exchange), options);
}

asio::awaitable<std::expected<std::string, ManagedFileError>> call_files_gateway(const FilesClient& client,
                                                                                 const ManagedFileScope& scope,
                                                                                 std::string_view operation_path,
                                                                                 const FilesTarget& target,
                                                                                 std::size_t body_limit) {
  FilesCallOptions options;
  options.body_limit = body_limit;
  auto reply = co_await exchange_files_gateway(client, scope, operation_path, target, options);
  if (!reply) co_return std::unexpected(reply.error());
  co_return read_bounded_files_body(*reply, body_limit);
}

std::string sanitize_display_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < text.size() && kept < limit;) {
    const auto step = core::utf8_decode_at(text, pos);
    if (!is_control(step.scalar)) {
      core::utf8_append(out, step.scalar);
      ++kept;
    }
    pos += step.length;
  }
  return out.empty() ? std::string("-") : out;
}

std::string managed_file_audit_target(const ManagedFileScope& scope, std::string_view root,
                                      std::string_view relative_path, std::uint64_t bytes) {
  std::string target = "managed-file:g=";
  target += sanitize_display_text(scope.gateway_id, kAuditFieldLimit);
  target += ";p=" + sanitize_display_text(scope.profile_name, kAuditFieldLimit);
  target += ";root=" + sanitize_display_text(root, kAuditFieldLimit);
  target += ";path=" + sanitize_display_text(display_path(relative_path), kAuditPathLimit);
  target += ";bytes=" + std::to_string(bytes);
  return target;
}

void record_managed_file_audit_target(const audit::SecurityAuditContext* audit, const ManagedFileScope& scope,
                                      std::string_view root, std::string_view relative_path, std::uint64_t bytes) {
  if (audit == nullptr) return;
  audit->set_audit_override(managed_file_audit_target(scope, root, relative_path, bytes));
}

bool is_valid_root_id(std::string_view text) { return tovrin::is_fleet_identifier_text(text); }

bool is_valid_root_label(std::string_view text) {
  const std::string_view trimmed = core::trim(text);
  if (trimmed.empty() || trimmed.size() > 80) return false;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const auto step = core::utf8_decode_at(trimmed, pos);
    if (is_control(step.scalar)) return false;
    pos += step.length;
  }
  return true;
}

}  // namespace ombrel::files
