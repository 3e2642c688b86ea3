// build_gateway_topology on a large gateway_state.json beside the parsing it
// cannot avoid, in the same run.
//
// The state: 1 MiB of JSON with 4,096 platform entries (half of them
// profile-qualified, every one with a listener_base and an ingress_url) and
// 64 served profiles; a live pid, a configuration and a manifest. Two
// sides, timed alternately one call each:
//
//   topology   build_gateway_topology over the three texts.
//   reference  nlohmann::json::parse of the state text plus
//              http::parse_whatwg_url of every listener_base and ingress_url.
//
// Prints the median time per call of both and their ratio (target: at most
// 1.5).
//
//   OMBREL_BENCH_TOPOLOGY_CALLS  calls of each side (default 200)

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "common.hpp"
#include "fleet/peers/topology.hpp"
#include "http/url/whatwg_url.hpp"

namespace {

using Json = nlohmann::json;

constexpr int kEntries = 4096;
constexpr int kProfiles = 64;
constexpr std::size_t kStateBytes = 1024 * 1024;

std::string state_text() {
  Json platforms = Json::object();
  Json served = Json::array();
  for (int p = 0; p < kProfiles; ++p) served.push_back("prof" + std::to_string(p));
  for (int i = 0; i < kEntries; ++i) {
    const std::string profile = "prof" + std::to_string(i % kProfiles);
    const std::string key = (i % 2 ? profile + ":" : std::string()) + "plat" + std::to_string(i);
    platforms[key] = {{"state", i % 5 == 0 ? "stopped" : "connected"},
                      {"listener_base", "http://127.0.0.1:" + std::to_string(20000 + i % 97) + "/base"},
                      {"ingress_url", "https://hooks" + std::to_string(i % 13) + ".example.test/p/" + profile +
                                          "/plat" + std::to_string(i) + "?k=v"}};
  }
  Json state = {{"pid", 4242}, {"served_profiles", served}, {"platforms", platforms}};
  // Padding up to the size, in a member nothing reads.
  const std::size_t bare = state.dump().size();
  state["notes"] = std::string(bare < kStateBytes ? kStateBytes - bare - 12 : 0, 'n');
  return state.dump();
}

std::size_t reference(const std::string& text) {
  const Json state = Json::parse(text);
  std::size_t parsed = 0;
  for (const auto& [key, value] : state["platforms"].items()) {
    for (const char* field : {"listener_base", "ingress_url"}) {
      parsed += ombrel::http::parse_whatwg_url(value[field].get_ref<const std::string&>()) ? 1 : 0;
    }
  }
  return parsed;
}

}  // namespace

int main() {
  const int calls = ombrel::bench::env_int("OMBREL_BENCH_TOPOLOGY_CALLS", 200);
  ombrel::fleet::GatewayTopologyInputs inputs;
  inputs.live_pid = 4242;
  inputs.gateway_state_text = state_text();
  inputs.config_text = "gateway:\n  multiplex_profiles: true\n";
  inputs.migration_manifest_text = R"({"primary":"prof1","secondaries":["prof2","ops"]})";
  inputs.known_profiles = {"default", "prof1", "ops"};

  ombrel::bench::PairTimes times;
  std::size_t rows = 0;
  std::size_t urls = 0;
  for (int i = 0; i < calls; ++i) {
    times.subject_ms.push_back(ombrel::bench::time_ms([&] {
      rows = ombrel::fleet::build_gateway_topology(inputs).profiles.size();
    }));
    times.reference_ms.push_back(ombrel::bench::time_ms([&] { urls = reference(*inputs.gateway_state_text); }));
  }
  const double subject = ombrel::bench::PairTimes::median(times.subject_ms);
  const double base = ombrel::bench::PairTimes::median(times.reference_ms);
  std::printf("state %zu bytes, %d platform entries; %zu profile rows, %zu URLs parsed by the reference\n",
              inputs.gateway_state_text->size(), kEntries, rows, urls);
  std::printf("topology   median %.3f ms per call\n", subject);
  std::printf("reference  median %.3f ms per call\n", base);
  std::printf("ratio (topology / reference, medians): %.3f (target at most 1.5)\n", base > 0 ? subject / base : 0);
  return 0;
}
