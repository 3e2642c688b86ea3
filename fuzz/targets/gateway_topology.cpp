// The messaging gateway's own files as the gateway status reads them: the
// topology from gateway_state.json, config.yaml and the migration manifest
// (parts separated by NUL bytes), a callback URL's masked form, and the
// status rows from the environment files, config.yaml, the state file and
// the service list. The first byte picks the reader (bit 0 also gives the
// topology a live pid). Beyond "no crash" it checks that
// - every list of profile names is sorted, without repeats, of valid names;
// - a callback URL shows at most its origin and the path up to the
//   profile's segment, never its query or fragment, and always ends with
//   the ellipsis;
// - an origin normalised once stays as it is;
// - platform rows name each platform once, and a home row stands for a
//   platform row;
// - the topology written by its codec reads back the same.

#include <set>
#include <string>
#include <string_view>

#include "fleet/gateway/gateway_status.hpp"
#include "fleet/peers/topology.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "tovrin/gateways/gateway_probe_helpers.hpp"

namespace {

using namespace ombrel;

std::vector<std::string_view> parts(std::string_view text, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const auto nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  out.push_back(text);
  while (out.size() < count) out.emplace_back();
  return out;
}

std::optional<std::string> present(std::string_view part) {
  if (part.empty()) return std::nullopt;
  return std::string(part);
}

void check_names(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    FUZZ_CHECK(fleet::is_topology_profile_name(names[i]));
    if (i > 0) FUZZ_CHECK(names[i - 1] < names[i]);
  }
}

void check_mask(std::string_view url, const std::string& masked) {
  FUZZ_CHECK(masked.ends_with(fleet::kMaskEllipsis));
  const std::string_view shown = std::string_view(masked).substr(0, masked.size() - fleet::kMaskEllipsis.size());
  FUZZ_CHECK(shown.find_first_of("?#") == std::string_view::npos);
  const auto origin = fleet::normalize_http_origin(url);
  if (!origin) {
    FUZZ_CHECK(shown.empty());
    return;
  }
  FUZZ_CHECK(shown.starts_with(*origin));
  FUZZ_CHECK(fleet::normalize_http_origin(*origin) == origin);
}

void topology(std::string_view text, bool live) {
  const auto p = parts(text, 3);
  fleet::GatewayTopologyInputs inputs;
  if (live) inputs.live_pid = 4242;
  inputs.known_profiles = {"default", "work", " spaced ", "Bad"};
  inputs.gateway_state_text = present(p[0]);
  inputs.config_text = present(p[1]);
  inputs.migration_manifest_text = present(p[2]);
  const auto t = fleet::build_gateway_topology(inputs);
  FUZZ_CHECK(t.source == fleet::kTopologySource && t.live_pid == inputs.live_pid);
  check_names(t.served_profiles);
  check_names(t.migration_pending_profiles);
  for (std::size_t i = 0; i < t.profiles.size(); ++i) {
    FUZZ_CHECK(fleet::is_topology_profile_name(t.profiles[i].profile));
    if (i > 0) FUZZ_CHECK(t.profiles[i - 1].profile < t.profiles[i].profile);
    for (const auto& cb : t.profiles[i].callback_urls) FUZZ_CHECK(cb.url_masked.ends_with(fleet::kMaskEllipsis));
  }
  const std::string written = json::to_text(t);
  const auto again = json::from_text<records::GatewayTopology>(written);
  FUZZ_CHECK(again.has_value() && json::to_text(*again) == written);
}

void callback(std::string_view text) {
  const auto [profile, url] = fuzz::split_first_line(text);
  check_mask(url, fleet::mask_callback_url(url, std::nullopt));
  const std::string masked = fleet::mask_callback_url(url, std::string(profile));
  check_mask(url, masked);
}

void status_rows(std::string_view text) {
  const auto p = parts(text, 4);
  fleet::GatewayEnvFlags flags;
  fleet::add_gateway_env_lines(p[0], flags);
  const auto once = flags;
  fleet::add_gateway_env_lines(p[0], flags);
  FUZZ_CHECK(flags == once);
  const auto platforms = fleet::gateway_platform_rows(present(p[1]), flags);
  std::set<std::string> names;
  for (const auto& row : platforms) FUZZ_CHECK(names.insert(row.platform).second);
  for (const auto& home : fleet::gateway_home_rows(platforms, flags)) {
    FUZZ_CHECK(names.contains(home.platform));
    FUZZ_CHECK(home.env_key == fleet::platform_home_env_key(home.platform));
    FUZZ_CHECK(home.thread_env_key == fleet::platform_topic_env_key(home.platform));
  }
  (void)fleet::gateway_state_warnings(present(p[2]));
  const auto entries = tovrin::parse_gateway_list(p[3]);
  const auto service = fleet::gateway_service_state(entries, std::string(p[3]), std::string("work"));
  FUZZ_CHECK(service.raw == p[3]);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch ((data[0] >> 1) % 3) {
    case 0:
      topology(text, (data[0] & 1) != 0);
      break;
    case 1:
      callback(text);
      break;
    default:
      status_rows(text);
      break;
  }
  return 0;
}
