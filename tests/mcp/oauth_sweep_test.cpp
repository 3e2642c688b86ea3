// The MCP OAuth sweep against the stand-in gateway, its deadline on an
// injected clock: eight cancels in flight and the rest dropped at the
// deadline with every transfer ended, quick gateways ending the sweep at
// once, and the periodic task's ticks.

#include "mcp/oauth/oauth_sweep.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/runtime/blocking.hpp"
#include "support/fake_tovrin.hpp"
#include "support/service_context.hpp"
#include "support/wait.hpp"
#include "tovrin/gateways/gateways.hpp"
#include "tovrin/platform_env.hpp"

namespace ombrel::mcp {
namespace {

namespace asio = boost::asio;
namespace ft = test::fake_tovrin;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// An io_context on its own thread, so the test can watch the stand-in while
// a sweep is under way.
class SweepRunner {
 public:
  SweepRunner() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~SweepRunner() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  template <class Task>
  void start(Task task) {
    asio::co_spawn(io_, std::move(task), asio::detached);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

class McpOauthSweep : public ::testing::Test {
 protected:
  McpOauthSweep() : env_(fake_.env()), server_(fake_.home(), "remote") {
    http::ClientRequest warm;
    warm.url = server_.url() + "/settle";
    (void)http::fetch_blocking(warm, {});
    // Long enough that only a cancelled transfer can end while a test waits.
    client_ = *make_mcp_oauth_http_client({std::chrono::minutes(10), {}});
    directory_.rpc_token = [this](std::string_view id, bool not_local) {
      return tovrin::resolve_gateway_rpc_token(tovrin::GatewayTokens{{vars_.begin(), vars_.end()}}, id, not_local);
    };
  }

  McpOauthCancelTarget target(const std::string& prefix, const std::string& remote, std::string gateway = "edge") {
    return {std::move(gateway), "work", "srv", server_.url() + prefix, remote, McpOauthCallbackMode::backend};
  }

  std::vector<Json> cancels_under(const std::string& prefix) {
    std::vector<Json> out;
    for (auto& c : ft::read_calls(fake_.home(), "http")) {
      if (c["details"]["path"] == prefix + "/api/mcp/oauth/cancel") out.push_back(c["details"]);
    }
    return out;
  }

  McpOauthSweepSettings on_manual_clock() {
    McpOauthSweepSettings s;
    s.clock = &clock_;
    s.pool = &core::default_blocking_pool();
    return s;
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  ft::PlatformServer server_;
  std::shared_ptr<const McpOauthHttpClient> client_;
  std::map<std::string, std::string> vars_;
  McpOauthGatewayDirectory directory_;
  core::ManualClock clock_;
};

TEST_F(McpOauthSweep, HangingGatewayGetsEightCancelsAndTheDeadlineEndsThem) {
  ft::set_rules(fake_.home(), Json::array({{{"id", "hang"},
                                            {"surface", "http"},
                                            {"match", {{"path", "/hang/api/mcp/oauth/cancel"}}},
                                            {"do", {{"no_response", true}}}}}));
  std::vector<McpOauthCancelTarget> targets;
  for (int i = 0; i < 20; ++i) targets.push_back(target("/hang", "flow-" + std::to_string(i)));
  std::atomic<bool> done = false;
  {
    SweepRunner runner;
    // The runner's context keeps the client's multi handle (and its wake-up
    // sockets) once it has made a request: counted from there on.
    std::atomic<bool> warmed = false;
    runner.start([&]() -> asio::awaitable<void> {
      (void)co_await http::fetch_detailed({"GET", server_.url() + "/settle", {}, ""}, {});
      warmed = true;
    });
    ASSERT_TRUE(test::wait_until([&] { return warmed.load(); }));
    const std::size_t sockets_before = open_sockets();
    runner.start([&]() -> asio::awaitable<void> {
      co_await sweep_mcp_oauth_flows(client_, directory_, targets, on_manual_clock());
      done = true;
    });
    ASSERT_TRUE(test::wait_until([&] { return cancels_under("/hang").size() >= 8; }));
    ASSERT_TRUE(test::wait_until([&] { return clock_.sleeper_count() == 1; }));
    std::this_thread::sleep_for(200ms);  // room for a wrongly started ninth
    EXPECT_FALSE(done);
    clock_.advance(2s);
    ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
    // Every transfer ends although none has reached its time limit.
    EXPECT_TRUE(test::wait_until([&] { return open_sockets() <= sockets_before; }));
  }
  const auto sent = cancels_under("/hang");
  ASSERT_EQ(sent.size(), 8u);
  std::set<std::string> ids;
  for (const auto& call : sent) ids.insert(Json::parse(call["body"].get<std::string>())["flow_id"]);
  EXPECT_EQ(ids, (std::set<std::string>{"flow-0", "flow-1", "flow-2", "flow-3", "flow-4", "flow-5", "flow-6",
                                        "flow-7"}));
}

TEST_F(McpOauthSweep, QuickGatewaysEndTheSweepBeforeItsDeadline) {
  vars_["OMBREL_TOVRIN_RPC_TOKEN_EDGE"] = "edge-token";
  const std::vector<McpOauthCancelTarget> targets = {target("/quick", "a"), target("/quick", "not/valid"),
                                                     target("/quick", "b"), target("/quick", "c", "other")};
  SweepRunner runner;
  std::atomic<bool> done = false;
  // The manual clock never moves: only the cancels' ends can finish it.
  runner.start([&]() -> asio::awaitable<void> {
    co_await sweep_mcp_oauth_flows(client_, directory_, {}, on_manual_clock());
    co_await sweep_mcp_oauth_flows(client_, directory_, targets, on_manual_clock());
    done = true;
  });
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
  const auto sent = cancels_under("/quick");
  ASSERT_EQ(sent.size(), 3u);
  std::map<std::string, std::optional<std::string>> auth;
  for (const auto& call : sent) {
    std::optional<std::string> header;
    for (const auto& [name, value] : call["headers"].get<std::vector<std::pair<std::string, std::string>>>()) {
      if (name == "Authorization") header = value;
    }
    auth[Json::parse(call["body"].get<std::string>())["flow_id"]] = header;
  }
  EXPECT_EQ(auth, (std::map<std::string, std::optional<std::string>>{
                      {"a", "Bearer edge-token"}, {"b", "Bearer edge-token"}, {"c", std::nullopt}}));
}

TEST_F(McpOauthSweep, TaskTicksAtOnceThenEveryPeriod) {
  auto table = std::make_shared<McpOauthFlowTable>();
  const McpOauthFlowScope scope{"edge", "work", "srv", server_.url() + "/tick"};
  const auto add = [&](const std::string& server, const std::string& remote, core::Clock::MonoTime at) {
    McpOauthFlowScope s = scope;
    s.server_name = server;
    auto id = register_mcp_oauth_flow(*table, "alice", s, McpOauthCallbackMode::backend, at);
    ASSERT_TRUE(id);
    ASSERT_TRUE(attach_mcp_oauth_remote_flow(*table, *id, "alice", s, remote, "https://a.test/", std::nullopt));
  };
  add("old", "expired-at-start", clock_.mono_now() - 600s);
  add("new", "expires-later", clock_.mono_now() - 570s + 1ns);
  SweepRunner runner;
  runner.start(mcp_oauth_sweep_task(table, client_, directory_, test::service_context_on(clock_)));
  ASSERT_TRUE(test::wait_until([&] { return cancels_under("/tick").size() == 1; }));
  EXPECT_EQ(table->size(), 1u);
  const auto asleep_for_a_period = [&] { return clock_.next_deadline() == clock_.mono_now() + 30s; };
  ASSERT_TRUE(test::wait_until(asleep_for_a_period));
  // 30 s: the second flow expires 1 ns later, so this tick sends nothing.
  clock_.advance(30s);
  ASSERT_TRUE(test::wait_until(asleep_for_a_period));
  EXPECT_EQ(table->size(), 1u);
  EXPECT_EQ(cancels_under("/tick").size(), 1u);
  clock_.advance(30s);
  ASSERT_TRUE(test::wait_until([&] { return cancels_under("/tick").size() == 2; }));
  EXPECT_EQ(table->size(), 0u);
  EXPECT_EQ(Json::parse(cancels_under("/tick").back()["body"].get<std::string>())["flow_id"], "expires-later");
}

// The stop ends the task where it waits for its next tick, and it never
// ticks again.
TEST_F(McpOauthSweep, AStoppedTaskEndsAndTicksNoMore) {
  auto table = std::make_shared<McpOauthFlowTable>();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  const auto stop =
      spawn_mcp_oauth_sweep_task(io.get_executor(), table, client_, directory_, test::service_context_on(clock_));
  ASSERT_TRUE(test::wait_until([&] { return clock_.sleeper_count() == 1; })) << "asleep after the first tick";
  stop();
  const bool ended = test::wait_until([&] { return clock_.sleeper_count() == 0; });
  EXPECT_TRUE(ended);
  const McpOauthFlowScope scope{"edge", "work", "srv", server_.url() + "/stopped"};
  auto id = register_mcp_oauth_flow(*table, "alice", scope, McpOauthCallbackMode::backend, clock_.mono_now() - 600s);
  ASSERT_TRUE(id);
  ASSERT_TRUE(attach_mcp_oauth_remote_flow(*table, *id, "alice", scope, "late", "https://a.test/", std::nullopt));
  clock_.advance(60s);
  stop();  // a second stop is harmless
  work.reset();
  if (!ended) io.stop();
  runner.join();  // nothing is left on the context
  EXPECT_EQ(table->size(), 1u) << "no tick after the stop";
  EXPECT_TRUE(cancels_under("/stopped").empty());
}

}  // namespace
}  // namespace ombrel::mcp
