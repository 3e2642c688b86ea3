#pragma once

// Parts of the authentication exposure, redaction snapshot and session
// statistics replies, the session maintenance reply, and the request bodies
// of the redaction and remote-backend probes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/codec.hpp"

namespace ombrel::records {

// ---------------------------------------------------------------------------
// Authentication exposure (GET /api/auth/exposure).

struct AuthProviderMatrixRow {
  std::string provider;
  bool issuer_discovery = false;
  bool requires_client_secret = false;
  bool supports_public_client = false;
  bool binds_public_interface = false;
  bool supported = false;
  bool active = false;
};

// The five sign-in providers in their fixed order; `active` marks the row
// whose provider equals `configured_provider` (none when it names no row).
std::vector<AuthProviderMatrixRow> auth_provider_matrix(std::string_view configured_provider);

// ---------------------------------------------------------------------------
// Redaction snapshot (GET /api/redaction/snapshot): one source of extension
// patterns.

struct RedactionSource {
  std::string plugin_id;
  std::string plugin_version;
  std::string plugin_content_digest;
  std::string manifest_digest;
  std::string tovrin_runtime_sha;
  std::string ombrel_build_sha;
  std::uint64_t load_generation = 0;
  std::vector<std::string> pattern_labels;
};

// Body of POST /api/redaction. The policy word is checked by the route, which
// answers its own 400 for an unknown one.
struct RedactionRequest {
  std::string text;
  std::optional<std::string> path_policy;  // absent means "none"
};

// ---------------------------------------------------------------------------
// Sessions (GET /api/sessions/stats, POST /api/sessions/prune and
// /api/sessions/optimize).

struct SessionStatsReply {
  std::uint64_t total = 0;
  std::uint64_t ombrel = 0;
  std::uint64_t native = 0;
  std::uint64_t automation = 0;
  std::uint64_t mixed_automation = 0;
  // Count per agent profile; its members come in no defined order.
  std::unordered_map<std::string, std::uint64_t> profiles;
};

enum class SessionMaintenanceAction : std::uint8_t { prune, optimize };

struct SessionMaintenanceReply {
  bool ok = true;
  std::string action;  // "prune" or "optimize"
  std::uint64_t sessions_seen = 0;
  std::uint64_t stale_cache_removed = 0;
  std::uint64_t names_repaired = 0;
  std::string message;
};

// The reply of a finished maintenance run, its summary worded for the action.
SessionMaintenanceReply session_maintenance_reply(SessionMaintenanceAction action, std::uint64_t sessions_seen,
                                                  std::uint64_t stale_cache_removed, std::uint64_t names_repaired);

// ---------------------------------------------------------------------------
// Body of POST /api/settings/remote/test. The token is a credential: read,
// never written back.

struct RemoteSettingsTestPayload {
  std::string url;
  std::optional<std::string> token;
};

}  // namespace ombrel::records

namespace ombrel::json {

template <>
struct Record<records::AuthProviderMatrixRow> {
  using T = records::AuthProviderMatrixRow;
  static constexpr std::string_view name = "AuthProviderMatrixRow";
  static constexpr FieldInfo fields[] = {
      field<&T::provider>("provider"),
      field<&T::issuer_discovery>("issuer_discovery"),
      field<&T::requires_client_secret>("requires_client_secret"),
      field<&T::supports_public_client>("supports_public_client"),
      field<&T::binds_public_interface>("binds_public_interface"),
      field<&T::supported>("supported"),
      field<&T::active>("active"),
  };
};

template <>
struct Record<records::RedactionSource> {
  using T = records::RedactionSource;
  static constexpr std::string_view name = "RedactionSource";
  static constexpr FieldInfo fields[] = {
      field<&T::plugin_id>("plugin_id"),
      field<&T::plugin_version>("plugin_version"),
      field<&T::plugin_content_digest>("plugin_content_digest"),
      field<&T::manifest_digest>("manifest_digest"),
      field<&T::tovrin_runtime_sha>("tovrin_runtime_sha"),
      field<&T::ombrel_build_sha>("ombrel_build_sha"),
      field<&T::load_generation>("load_generation"),
      field<&T::pattern_labels>("pattern_labels"),
  };
};

template <>
struct Record<records::RedactionRequest> {
  using T = records::RedactionRequest;
  static constexpr std::string_view name = "RedactionRequest";
  static constexpr FieldInfo fields[] = {
      field<&T::text>("text"),
      field<&T::path_policy>("path_policy"),
  };
};

template <>
struct Record<records::SessionStatsReply> {
  using T = records::SessionStatsReply;
  static constexpr std::string_view name = "SessionStatsReply";
  static constexpr FieldInfo fields[] = {
      field<&T::total>("total"),
      field<&T::ombrel>("ombrel"),
      field<&T::native>("native"),
      field<&T::automation>("automation"),
      field<&T::mixed_automation>("mixed_automation"),
      field<&T::profiles>("profiles"),
  };
};

template <>
struct Record<records::SessionMaintenanceReply> {
  using T = records::SessionMaintenanceReply;
  static constexpr std::string_view name = "SessionMaintenanceReply";
  static constexpr FieldInfo fields[] = {
      field<&T::ok>("ok"),
      field<&T::action>("action"),
      field<&T::sessions_seen>("sessions_seen"),
      field<&T::stale_cache_removed>("stale_cache_removed"),
      field<&T::names_repaired>("names_repaired"),
      field<&T::message>("message"),
  };
};

template <>
struct Record<records::RemoteSettingsTestPayload> {
  using T = records::RemoteSettingsTestPayload;
  static constexpr std::string_view name = "RemoteSettingsTestPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::url>("url"),
      field<&T::token>("token").never_written(),
  };
};

}  // namespace ombrel::json
