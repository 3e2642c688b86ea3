#include "records/auth/exposure.hpp"

#include <fmt/format.h>

#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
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
struct Record<records::SessionStats> {
  using T = records::SessionStats;
  static constexpr std::string_view name = "SessionStats";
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

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::AuthProviderMatrixRow);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::RedactionSource);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::RedactionRequest);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::SessionStats);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::SessionMaintenanceReply);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::RemoteSettingsTestPayload);

namespace ombrel::records {

std::vector<AuthProviderMatrixRow> auth_provider_matrix(std::string_view configured_provider) {
  struct Row {
    std::string_view provider;
    bool issuer_discovery, requires_client_secret, supports_public_client, binds_public_interface, supported;
  };
  static constexpr Row kRows[] = {
      {"password", false, false, true, true, true},
      {"google-oidc", true, true, false, true, true},
      {"self-hosted-oidc", true, false, true, true, true},
      {"hybrid", true, true, false, true, true},
      {"none", false, false, true, false, true},
  };
  std::vector<AuthProviderMatrixRow> rows;
  rows.reserve(std::size(kRows));
  for (const Row& r : kRows) {
    rows.push_back(AuthProviderMatrixRow{std::string(r.provider), r.issuer_discovery, r.requires_client_secret,
                                         r.supports_public_client, r.binds_public_interface, r.supported,
                                         r.provider == configured_provider});
  }
  return rows;
}

SessionMaintenanceReply session_maintenance_reply(SessionMaintenanceAction action, std::uint64_t sessions_seen,
                                                  std::uint64_t stale_cache_removed, std::uint64_t names_repaired) {
  SessionMaintenanceReply reply;
  reply.sessions_seen = sessions_seen;
  reply.stale_cache_removed = stale_cache_removed;
  reply.names_repaired = names_repaired;
  std::string_view entry_ending = stale_cache_removed == 1 ? "y" : "ies";
  std::string_view title_ending = names_repaired == 1 ? "" : "s";
  if (action == SessionMaintenanceAction::prune) {
    reply.action = "prune";
    reply.message = fmt::format("Removed {} stale native cache entr{} and repaired {} title{}.", stale_cache_removed,
                                entry_ending, names_repaired, title_ending);
  } else {
    reply.action = "optimize";
    reply.message = fmt::format("Optimized session cache: removed {} stale entr{} and repaired {} title{}.",
                                stale_cache_removed, entry_ending, names_repaired, title_ending);
  }
  return reply;
}

}  // namespace ombrel::records
