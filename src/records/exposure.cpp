#include "records/exposure.hpp"

#include <fmt/format.h>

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
