// POST /api/mcp/actions on a 64 KiB config.yaml of the local gateway, beside
// the same work done directly in the same run.
//
//   BM_ActionRoute  the route's handler: scope check (fan-out), plan taken,
//                   local inventory, then on the blocking pool the writer
//                   lock, the advisory lock, read, parse, edit, emit and the
//                   atomic replacement. A plan is made before each call.
//   BM_DirectWork   the same scope check and inventory called directly, then
//                   read, edit_mcp_config_text and write_file_atomic.
//
// Each iteration toggles one server between enabled and disabled. The figure
// is BM_ActionRoute / BM_DirectWork (at most 1.3).

#include <benchmark/benchmark.h>

#include "api/tool_settings/mcp_settings.hpp"
#include "api/settings/tovrin_settings.hpp"

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "core/env/env.hpp"
#include "core/files/fs.hpp"
#include "mcp/routes.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = ombrel::test::fake_tovrin;
namespace mcp = ombrel::mcp;
using Json = nlohmann::json;
using ombrel::records::McpOperation;

// About 64 KiB: the platform's usual keys, padded with plain settings.
std::string config_text() {
  std::string text = "model:\n  provider: openai\n  default: gpt-5\n";
  for (int i = 0; text.size() < 65'000; ++i) {
    text += "setting_" + std::to_string(i) + ": {name: \"value " + std::to_string(i) + "\", on: true, n: 42}\n";
  }
  text += "mcp_servers:\n  gh: {command: npx, args: [-y, gh], enabled: true}\n";
  return text;
}

struct LocalGateway {
  ft::FakeTovrin fake;
  std::filesystem::path config;
  LocalGateway()
      : fake(Json{{"optional_mcps",
                   {{"entries",
                     {{"gh",
                       {{"fields",
                         {{"manifest_version", 1},
                          {"name", "gh"},
                          {"description", "Server gh"},
                          {"transport", {{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", "gh"}}}}}}}}}}}},
                  {"profiles", {{"work", {{"config_text", config_text()}, {"state_db", false}}}}}}) {
    for (const auto& [k, v] : fake.env()) ::setenv(k.c_str(), v.c_str(), 1);
    for (const char* k : {"TOVRIN_HOME", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) ::unsetenv(k);
    config = fake.home().profiles.at("work") / "config.yaml";
  }
};

LocalGateway& gateway() {
  static LocalGateway g;
  return g;
}

template <class T>
T drive(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

std::shared_ptr<const mcp::McpService> make_service(ombrel::tovrin::LastKnownInventory& last_known) {
  const auto layout = ombrel::test::shared_layout_from_environment();
  mcp::McpInventorySources s;
  s.gateways = {layout, ombrel::api::read_gateway_registry_path(ombrel::core::process_env(), *layout)};
  s.last_known = &last_known;
  s.settings = ombrel::api::read_mcp_settings(ombrel::core::process_env());
  s.clock = &ombrel::core::real_clock();
  s.pool = &ombrel::core::default_blocking_pool();
  return std::make_shared<const mcp::McpService>(std::move(s));
}

const ombrel::records::GatewayProfileRef kScope{"local", "work"};

void BM_ActionRoute(benchmark::State& state) {
  auto& g = gateway();
  ombrel::tovrin::LastKnownInventory last_known;
  auto service = make_service(last_known);
  bool enable = false;
  for (auto _ : state) {
    const std::string op = enable ? "enable" : "disable";
    auto plan = mcp::make_mcp_plan(service->plans(),
                                   {Json::array({op, "gh", "local", "work"}).dump(), "import", "local", "work"},
                                   kScope, *service->sources().clock, mcp::kMcpPlanLife);
    ombrel::http::Request request("POST", "/api/mcp/actions");
    request.headers.add("content-type", "application/json");
    request.body = Json{{"plan_id", plan ? plan->plan_id : ""},
                        {"gateway_id", "local"},
                        {"operation", op},
                        {"confirmed", true},
                        {"server_name", "gh"},
                        {"profile_name", "work"}}
                       .dump();
    auto reply = drive(mcp::apply_mcp_action(service, request));
    if (reply.status != 200) {
      state.SkipWithError(("the action failed: " + std::string(reply.buffered_body())).c_str());
      break;
    }
    enable = !enable;
  }
  state.counters["config_bytes"] = static_cast<double>(std::filesystem::file_size(g.config));
}

void BM_DirectWork(benchmark::State& state) {
  auto& g = gateway();
  ombrel::tovrin::LastKnownInventory last_known;
  auto service = make_service(last_known);
  const ombrel::records::McpEntryTransport transport{ombrel::records::McpTransportType::stdio, "npx", {"-y", "gh"},
                                                     std::nullopt};
  bool enable = false;
  for (auto _ : state) {
    auto scope = drive(mcp::resolve_mcp_command_scope(*service, kScope.gateway_id, kScope.profile_name));
    auto inventory = drive(mcp::build_mcp_inventory(service->sources(), kScope.gateway_id, kScope.profile_name));
    auto text = ombrel::core::read_file(g.config, std::size_t{16} << 20);
    if (!scope || !inventory.reply.supported || !text) {
      state.SkipWithError("the scope, inventory or read failed");
      break;
    }
    auto edited = mcp::edit_mcp_config_text(*text, enable ? McpOperation::enable : McpOperation::disable, "gh",
                                            transport);
    if (!edited || !ombrel::core::write_file_atomic(g.config, *edited, 0644)) {
      state.SkipWithError("the edit or write failed");
      break;
    }
    enable = !enable;
  }
}

BENCHMARK(BM_ActionRoute)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectWork)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
