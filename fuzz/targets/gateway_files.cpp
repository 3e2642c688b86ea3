// The gateways' files and replies: the desktop app's connections file, and
// a remote gateway's status and profiles replies as the fleet view reads
// them. The first byte of the input picks the reader; for the replies the
// first line is the status reply and the rest the profiles reply. Beyond
// "no crash" it checks that
// - the registry has one gateway per id (but for the built-in local one put
//   first, which a saved connection named "local" may follow), a local one
//   among them, the primary among them, every other id a fleet identifier, every URL a
//   normalised base URL (normalising it again changes nothing), and that
//   the registry written back as a connections file reads as the same
//   registry;
// - the profile rows are named by fleet identifiers, sorted, without
//   repeats, never none; replies written back by the codec give the same
//   rows.

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "records/fleet.hpp"
#include "tovrin/gateways/gateway_probe_helpers.hpp"
#include "tovrin/gateways/gateways.hpp"

namespace {

using namespace ombrel;

std::string_view kind_text(records::GatewayKind kind) {
  switch (kind) {
    case records::GatewayKind::local:
      return "local";
    case records::GatewayKind::remote:
      return "remote";
    case records::GatewayKind::cloud:
      return "cloud";
    case records::GatewayKind::ssh:
      return "ssh";
  }
  return "";
}

void connections_file(std::string_view text) {
  const auto registry = tovrin::gateway_registry_from_text(std::string(text));
  FUZZ_CHECK(!registry.gateways.empty());
  tovrin::TovrinConnectionsRegistryFile file;
  file.primary = registry.primary_gateway_id;
  bool has_local = false;
  bool has_primary = false;
  bool repeated = false;
  for (std::size_t i = 0; i < registry.gateways.size(); ++i) {
    const auto& g = registry.gateways[i];
    for (std::size_t j = 0; j < i; ++j) {
      if (registry.gateways[j].id != g.id) continue;
      // Only the built-in local gateway, put first, may share its id with a
      // saved connection that is not local (callers take the first).
      FUZZ_CHECK(j == 0 && g.id == "local" && registry.gateways[0].kind == records::GatewayKind::local &&
                 g.kind != records::GatewayKind::local);
      repeated = true;
    }
    has_local = has_local || g.kind == records::GatewayKind::local;
    has_primary = has_primary || g.id == registry.primary_gateway_id;
    if (g.kind != records::GatewayKind::local) FUZZ_CHECK(tovrin::is_fleet_identifier_text(g.id));
    FUZZ_CHECK(!g.label.empty());
    const bool needs_url = g.kind == records::GatewayKind::remote || g.kind == records::GatewayKind::cloud;
    FUZZ_CHECK(g.url.has_value() == needs_url);
    if (g.url) FUZZ_CHECK(tovrin::normalize_gateway_base_url(*g.url) == g.url);
    file.connections.push_back({g.id, std::string(kind_text(g.kind)), g.label, g.url});
  }
  FUZZ_CHECK(has_local && has_primary);
  // Written back, the built-in gateway would be a saved local connection,
  // which the connection of the same id then yields to.
  if (repeated) return;
  const auto again = tovrin::gateway_registry_from_text(json::to_text(file));
  FUZZ_CHECK(again.primary_gateway_id == registry.primary_gateway_id);
  FUZZ_CHECK(again.gateways == registry.gateways);
}

void check_rows(const std::vector<tovrin::FleetProfileRow>& rows) {
  FUZZ_CHECK(!rows.empty());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    FUZZ_CHECK(tovrin::is_fleet_identifier_text(rows[i].profile_name));
    if (i > 0) FUZZ_CHECK(rows[i - 1].profile_name < rows[i].profile_name);
  }
}

void fleet_replies(std::string_view input) {
  const auto [status_text, profiles_text] = fuzz::split_first_line(input);
  const auto status = json::from_text<records::TovrinFleetStatusPayload>(status_text);
  if (!status) return;
  std::optional<records::TovrinFleetProfilesPayload> profiles;
  if (auto decoded = json::from_text<records::TovrinFleetProfilesPayload>(profiles_text)) profiles = std::move(*decoded);
  const auto rows = tovrin::build_profile_rows(*status, profiles);
  check_rows(rows);

  const auto status_again = json::from_text<records::TovrinFleetStatusPayload>(json::to_text(*status));
  FUZZ_CHECK(status_again.has_value());
  std::optional<records::TovrinFleetProfilesPayload> profiles_again;
  if (profiles) {
    auto decoded = json::from_text<records::TovrinFleetProfilesPayload>(json::to_text(*profiles));
    FUZZ_CHECK(decoded.has_value());
    profiles_again = std::move(*decoded);
  }
  FUZZ_CHECK(json::to_text(tovrin::build_profile_rows(*status_again, profiles_again)) == json::to_text(rows));
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data, size).substr(1);
  if (data[0] % 2 == 0) {
    connections_file(text);
  } else {
    fleet_replies(text);
  }
  return 0;
}
