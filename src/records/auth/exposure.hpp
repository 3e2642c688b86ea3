#pragma once

// The pieces of the authentication exposure, redaction snapshot and session
// statistics replies, the session maintenance reply, and the request bodies
// of the redaction and remote-backend probes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
  std::optional<std::string> path_policy;  // absent or null means "none"
};

// ---------------------------------------------------------------------------
// Sessions (GET /api/sessions/stats, POST /api/sessions/prune and
// /api/sessions/optimize).

struct SessionStats {
  std::uint64_t total = 0;
  std::uint64_t ombrel = 0;
  std::uint64_t native = 0;
  std::uint64_t automation = 0;
  std::uint64_t mixed_automation = 0;
  // Count per agent profile (else agent id); readers must not rely on the
  // members' order.
  std::map<std::string, std::uint64_t> profiles;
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

OMBREL_JSON_DECLARE_CODEC(ombrel::records::AuthProviderMatrixRow);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::RedactionSource);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::RedactionRequest);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::SessionStats);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::SessionMaintenanceReply);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::RemoteSettingsTestPayload);
