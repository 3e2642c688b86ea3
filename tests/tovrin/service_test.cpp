// The agent service supervisor against the stand-in's `tovrin serve`.

#include "tovrin/agent_service/service.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "approvals/service_approvals.hpp"
#include "core/files/fs.hpp"
#include "platform_env.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/service_timings.hpp"
#include "support/wait.hpp"

namespace ombrel::tovrin {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using namespace std::chrono_literals;

Json serve_rule(Json effect) {
  return {{"id", "serve"}, {"surface", "cli"}, {"match", {{"command_prefix", {"serve"}}}}, {"do", std::move(effect)}};
}

Json rpc_rule(const std::string& id, Json match, Json effect, std::optional<int> times = std::nullopt) {
  Json rule{{"id", id}, {"surface", "rpc"}, {"match", std::move(match)}, {"do", std::move(effect)}};
  if (times) rule["times"] = *times;
  return rule;
}

bool process_gone(pid_t pid) {
  // A zombie still answers kill(); its state letter says it is done.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class AgentService : public ::testing::Test {
 protected:
  AgentService()
      : fake_(Json{{"profiles", {{"work", Json::object()}}}}), env_(fake_.env()) {
    old_umask_ = ::umask(022);
  }
  ~AgentService() override {
    ::umask(old_umask_);
    ctx_.call([&] { held_.clear(); });
  }

  ServiceStart start(ServiceSupervisor& supervisor) {
    auto started = test::get(ctx_.spawn(supervisor.start()));
    if (started) held_.push_back(*started);
    return started;
  }
  void stop(ServiceSupervisor& supervisor) { test::get(ctx_.spawn(supervisor.stop())); }

  std::vector<Json> serve_calls() {
    std::vector<Json> out;
    for (auto& c : ft::read_calls(fake_.home(), "cli", "call")) {
      if (c["argv"].size() > 1 && c["argv"][1] == "serve") out.push_back(c);
    }
    return out;
  }
  std::vector<Json> rpc_calls(const std::string& method) {
    std::vector<Json> out;
    for (auto& c : ft::read_calls(fake_.home(), "rpc", "event")) {
      if (c["details"]["method"] == method) out.push_back(c["details"]);
    }
    return out;
  }

  // Where the service runs, as start-up would resolve it from the
  // stand-in's environment.
  std::shared_ptr<const Layout> layout() const { return test::shared_layout_from_environment(); }
  std::string state_dir() const { return service_state_dir(test::data_dir_from_environment(*layout())); }

  // The supervisor's lines, one per entry, as one text.
  std::string diag_text() const {
    std::string out;
    for (const auto& line : context_.diag().lines()) out += line + "\n";
    return out;
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  // Outlives the loop below: the service's output is relayed to its lines.
  test::TestServiceContext context_{test::TestServiceContext::Time::real};
  test::ContextThread ctx_;
  std::vector<TovrinServicePtr> held_;
  mode_t old_umask_ = 0;
};

TEST_F(AgentService, StartsOnceForConcurrentCallersAndSpeaksToTheServiceItStarted) {
  // The marker among other text, with another port: the chosen port counts.
  ft::set_rules(fake_.home(), Json::array({serve_rule({{"ready", {{"port", 1}}}})}));
  ServiceSupervisor supervisor(layout(), state_dir(), test::stand_in_service_timings(), context_);
  auto first = ctx_.spawn(supervisor.start());
  auto second = ctx_.spawn(supervisor.start());
  auto a = test::get(first);
  auto b = test::get(second);
  const std::string err = diag_text();
  ASSERT_TRUE(a) << a.error() << err;
  ASSERT_TRUE(b) << b.error();
  held_ = {*a, *b};
  EXPECT_EQ(a->get(), b->get());
  EXPECT_TRUE((*a)->is_alive());

  auto serves = serve_calls();
  ASSERT_EQ(serves.size(), 1u);
  const Json& call = serves[0];
  EXPECT_EQ(call["argv"], Json::array({call["argv"][0], "serve", "--host", "127.0.0.1", "--port",
                                       std::to_string((*a)->port)}));
  const std::string root = fake_.home().tovrin_home.string();
  const std::string token = call["env"]["TOVRIN_DASHBOARD_SESSION_TOKEN"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}")));
  EXPECT_EQ(call["env"]["TOVRIN_HOME"], root);
  const std::string state = root + "/ombrel/tovrin-service";
  EXPECT_EQ(call["env"]["OMBREL_SERVICE_STATE"], state);
  EXPECT_EQ(call["env"]["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(call["env"]["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(call["env"]["NO_COLOR"], "1");
  EXPECT_EQ(call["cwd"], root);
  EXPECT_EQ(call["pgid"], call["pid"]);

  // Private state folders whatever the umask; the plugin in the agent root.
  struct stat st{};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((state + "/turns").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(fake_.home().tovrin_home / "plugins/ombrel-service/__init__.py"));

  auto caps = rpc_calls("client.capabilities");
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0]["params"], Json::parse(R"({"server_requests":true})"));
  auto manage = rpc_calls("plugins.manage");
  ASSERT_EQ(manage.size(), 1u);
  EXPECT_EQ(manage[0]["params"],
            Json::parse(R"({"action":"toggle","enable":true,"key":"ombrel-service","name":"ombrel-service"})"));

  EXPECT_NE(err.find("[tovrin-service] ready on 127.0.0.1:" + std::to_string((*a)->port)), std::string::npos) << err;
  EXPECT_EQ(err.find(token), std::string::npos);

  // A named profile is enabled once per service instance.
  test::get(ctx_.spawn(supervisor.ensure_plugin_enabled(*a, std::string("work"))));
  test::get(ctx_.spawn(supervisor.ensure_plugin_enabled(*a, std::string("work"))));
  manage = rpc_calls("plugins.manage");
  ASSERT_EQ(manage.size(), 2u);
  EXPECT_EQ(manage[1]["params"]["profile"], "work");
  EXPECT_TRUE(std::filesystem::exists(fake_.home().tovrin_home / "profiles/work/plugins/ombrel-service/plugin.yaml"));
}

TEST_F(AgentService, FailedStartsReportTheServiceOutput) {
  ServiceSupervisor supervisor(layout(), state_dir(), test::stand_in_service_timings(), context_);
  struct Case {
    std::string name;
    Json rule;
    std::function<void(const std::string&)> check;
  };
  std::vector<Case> cases = {
      {"exits at once",
       serve_rule(Json::array({Json{{"stdout", "  boom: no config\n  last words  \n"}}, Json{{"exit", 3}}})),
       [](const std::string& e) { EXPECT_EQ(e, "Tovrin service did not start in 20s. boom: no config\n  last words") << e; }},
      {"marker on stderr only",
       serve_rule({{"ready", {{"stream", "stderr"}, {"delay", 0}}}}),
       [](const std::string& e) {
         EXPECT_EQ(e.rfind("Tovrin service did not start in 2s. ", 0), 0u) << e;
         EXPECT_NE(e.find("TOVRIN_BACKEND_READY port="), std::string::npos) << e;
       }},
      {"output beyond the tail",
       serve_rule({{"ready", {{"omit", true}, {"noise_bytes", 10000}}}}),
       [](const std::string& e) {
         const std::string prefix = "Tovrin service did not start in 2s. ";
         ASSERT_EQ(e.rfind(prefix, 0), 0u);
         EXPECT_LE(e.size() - prefix.size(), ServiceOutputTail::kLimit);
         EXPECT_GT(e.size() - prefix.size(), ServiceOutputTail::kLimit - 100);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ft::set_rules(fake_.home(), Json::array({c.rule}));
    ServiceTimings t = test::stand_in_service_timings();
    if (c.name != "exits at once") t.ready = 2s;
    ServiceSupervisor s(layout(), state_dir(), t, context_);
    const auto began = std::chrono::steady_clock::now();
    auto started = start(s);
    ASSERT_FALSE(started);
    c.check(started.error());
    if (c.name == "exits at once") EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    // Whatever was started has been stopped.
    for (auto& call : serve_calls()) EXPECT_TRUE(test::wait_until([&] { return process_gone(call["pid"]); }));
  }
}

// Another process can bind the picked port before the service does: a
// service that ends saying so is started again on another port, a few times.
TEST_F(AgentService, APortTakenBeforeTheServiceBindsIsTriedOnAnotherPort) {
  const Json taken = Json::array({Json{{"stderr", "OSError: [Errno 98] Address already in use\n"}}, Json{{"exit", 1}}});
  Json once = serve_rule(taken);
  once["times"] = 1;
  ft::set_rules(fake_.home(), Json::array({once}));
  {
    ServiceSupervisor supervisor(layout(), state_dir(), test::stand_in_service_timings(), context_);
    auto started = start(supervisor);
    ASSERT_TRUE(started) << started.error();
    auto serves = serve_calls();
    ASSERT_EQ(serves.size(), 2u);
    EXPECT_EQ(serves[1]["argv"][5], std::to_string((*started)->port));
    stop(supervisor);
  }

  // Always taken: the last attempt's failure is the answer.
  ft::set_rules(fake_.home(), Json::array({serve_rule(taken)}));
  const std::size_t before = serve_calls().size();
  ServiceSupervisor supervisor(layout(), state_dir(), test::stand_in_service_timings(), context_);
  auto started = start(supervisor);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("Address already in use"), std::string::npos) << started.error();
  EXPECT_EQ(serve_calls().size() - before, static_cast<std::size_t>(ServiceSupervisor::kServicePortAttempts));
}

TEST_F(AgentService, ANonUtf8LineDoesNotHideTheMarker) {
  ft::set_rules(fake_.home(), Json::array({serve_rule({{"ready", {{"non_utf8_first", true}}}})}));
  ServiceSupervisor supervisor(layout(), state_dir(), test::stand_in_service_timings(), context_);
  auto started = start(supervisor);
  ASSERT_TRUE(started) << started.error();
}

TEST_F(AgentService, APortHeldByAnotherProcessNeverGetsTheToken) {
  // The service does not bind; the test takes the port before the ready line.
  ft::set_rules(fake_.home(), Json::array({serve_rule({{"ready", {{"bind", false}, {"delay", 2}}}})}));
  ServiceSupervisor supervisor(layout(), state_dir(), test::stand_in_service_timings(), context_);
  auto pending = ctx_.spawn(supervisor.start());
  auto call = ft::wait_for_call(fake_.home(), [](const Json& c) {
    return c["kind"] == "call" && c["surface"] == "cli" && c["argv"].size() > 1 && c["argv"][1] == "serve";
  });
  ASSERT_TRUE(call);
  const int port = std::stoi((*call)["argv"][5].get<std::string>());
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  core::UniqueFd owned(listener);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 8), 0);

  auto started = test::get(pending);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "could not connect to the Tovrin service: port " + std::to_string(port) +
                                 " is not held by the started service");
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);  // nobody ever connected
  EXPECT_TRUE(test::wait_until([&] { return process_gone((*call)["pid"]); }));
}

TEST_F(AgentService, ConnectAndClientFailures) {
  struct Case {
    std::string name;
    Json rules;
    std::string expected_prefix;
  };
  std::vector<Case> cases = {
      {"upgrade never answered",
       Json::array({{{"id", "ws"}, {"surface", "http"}, {"match", {{"path", "/api/ws"}}}, {"do", {{"no_response", true}}}}}),
       "could not connect to the Tovrin service: timed out after 1s"},
      {"upgrade refused",
       Json::array({{{"id", "ws"}, {"surface", "http"}, {"match", {{"path", "/api/ws"}}}, {"do", {{"status", 401}}}}}),
       "could not connect to the Tovrin service: "},
      {"capabilities refused",
       Json::array({rpc_rule("caps", {{"method", "client.capabilities"}},
                             {{"error", {{"code", -32601}, {"message", "nope"}}}})}),
       "Tovrin service refused this client: nope (code -32601)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ft::set_rules(fake_.home(), c.rules);
    ServiceTimings t = test::stand_in_service_timings();
    t.connect = 1s;
    ServiceSupervisor supervisor(layout(), state_dir(), t, context_);
    auto started = start(supervisor);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().rfind(c.expected_prefix, 0), 0u) << started.error();
    for (auto& call : serve_calls()) EXPECT_TRUE(test::wait_until([&] { return process_gone(call["pid"]); }));
  }
}

TEST_F(AgentService, AServiceKilledFromOutsideIsReplacedByTheNextStart) {
  ServiceSupervisor supervisor(layout(), state_dir(), test::stand_in_service_timings(), context_);
  auto first = start(supervisor);
  ASSERT_TRUE(first) << first.error();
  const pid_t pid = (*first)->child->pid();
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(test::wait_until([&] { return !(*first)->is_alive(); }));
  EXPECT_TRUE(test::wait_until([&] { return ctx_.call([&] { return !(*first)->child.has_value(); }); }));
  const std::string err = diag_text();
  EXPECT_NE(err.find("[tovrin-service] exited: signal: 9 (SIGKILL)"), std::string::npos) << err;

  auto second = start(supervisor);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->get(), second->get());
  auto serves = serve_calls();
  ASSERT_EQ(serves.size(), 2u);
  EXPECT_NE(serves[0]["argv"][5], serves[1]["argv"][5]);
  EXPECT_NE(serves[0]["env"]["TOVRIN_DASHBOARD_SESSION_TOKEN"], serves[1]["env"]["TOVRIN_DASHBOARD_SESSION_TOKEN"]);
  // Each start enables the root profile again.
  EXPECT_EQ(rpc_calls("plugins.manage").size(), 2u);
}

TEST_F(AgentService, ALostConnectionStopsTheOldProcessBeforeANewStart) {
  ft::set_rules(fake_.home(), Json::array({rpc_rule("drop", {{"method", "test.drop"}},
                                                    {{"close", {{"code", 1000}, {"frame", false}}}})}));
  ServiceSupervisor supervisor(layout(), state_dir(), test::stand_in_service_timings(), context_);
  auto first = start(supervisor);
  ASSERT_TRUE(first) << first.error();
  const pid_t old_pid = (*first)->child->pid();
  auto dropped = test::get(ctx_.spawn(service_request(*first, "test.drop", Json::object(), 10s)));
  EXPECT_FALSE(dropped);
  EXPECT_TRUE(test::wait_until([&] { return !(*first)->is_alive(); }));
  EXPECT_FALSE(process_gone(old_pid));

  auto second = start(supervisor);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(process_gone(old_pid));
  auto ends = ft::read_calls(fake_.home(), "server", "exiting");
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends[0]["pid"], old_pid);
  EXPECT_TRUE(ends[0]["details"].contains("signal"));  // it was asked with SIGTERM
}

TEST_F(AgentService, AProfileWhoseEnableFailedIsTriedAgain) {
  ft::set_rules(fake_.home(), Json::array({rpc_rule("manage-once", {{"method", "plugins.manage"}, {"params.profile", "work"}},
                                                    {{"error", {{"code", -32603}, {"message", "register raised"}}}}, 1)}));
  ServiceSupervisor supervisor(layout(), state_dir(), test::stand_in_service_timings(), context_);
  auto started = start(supervisor);
  ASSERT_TRUE(started) << started.error();
  test::get(ctx_.spawn(supervisor.ensure_plugin_enabled(*started, std::string("work"))));
  const std::string err = diag_text();
  EXPECT_NE(err.find("[tovrin-service] enabling the plugin for work: register raised (code -32603)"), std::string::npos)
      << err;
  test::get(ctx_.spawn(supervisor.ensure_plugin_enabled(*started, std::string("work"))));
  test::get(ctx_.spawn(supervisor.ensure_plugin_enabled(*started, std::string("work"))));
  EXPECT_EQ(rpc_calls("plugins.manage").size(), 3u);  // root, the failure, the retry

  // A name that is not one folder is refused before anything is written or sent.
  test::get(ctx_.spawn(supervisor.ensure_plugin_enabled(*started, std::string("../escape"))));
  EXPECT_NE(diag_text().find("[tovrin-service] plugin files for ../escape: "), std::string::npos);
  EXPECT_EQ(rpc_calls("plugins.manage").size(), 3u);
}

TEST_F(AgentService, StopEndsTheServiceGroup) {
  ServiceSupervisor supervisor(layout(), state_dir(), test::stand_in_service_timings(), context_);
  auto started = start(supervisor);
  ASSERT_TRUE(started) << started.error();
  const pid_t pid = (*started)->child->pid();
  stop(supervisor);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE((*started)->is_alive());
  // The slot is empty: the next start is a new service.
  auto again = start(supervisor);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->get(), started->get());
  stop(supervisor);
}

TEST_F(AgentService, AnApprovalIsAnsweredOnlyOnTheConnectionThatAskedForIt) {
  Json ask = {{"request", {{"id", "req-1"}, {"method", "approval"}, {"params", {{"session_id", "s1"}, {"command", "ls"}}}}}};
  ft::set_rules(fake_.home(), Json::array({{{"id", "ask"},
                                            {"surface", "rpc_push"},
                                            {"match", {{"after", "session.interrupt"}}},
                                            {"do", {{"frames", Json::array({ask})}}}}}));
  ServiceSupervisor supervisor(layout(), state_dir(), test::stand_in_service_timings(), context_);
  auto first = start(supervisor);
  ASSERT_TRUE(first) << first.error();
  auto queue = make_service_request_queue();
  std::optional<SessionRoute> route;
  ctx_.call([&] { route.emplace(*first, "s1", queue); });
  ASSERT_TRUE(test::get(ctx_.spawn(interrupt_service_session(*first, "s1", std::nullopt))));
  ASSERT_TRUE(test::wait_until([&] { return queue->size() == 1; }));
  auto request = queue->try_receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "approval");

  approvals::Registry reg{ombrel::core::real_clock()};
  const approvals::ApprovalBinding binding{"default", "chat-1", "run-1", "alice", 0};
  ASSERT_TRUE(approvals::register_service_approval(reg, "ap-1", binding, "Run shell command", "ls",
                                                   approvals::kServiceApprovalClass,
                                                   approvals::service_approval_responder(*first, request->id)));
  ASSERT_TRUE(approvals::register_service_approval(reg, "ap-2", binding, "Run shell command", "rm",
                                                   approvals::kServiceApprovalClass,
                                                   approvals::service_approval_responder(*first, Json("req-2"))));
  ASSERT_TRUE(approvals::apply_approval_decision(reg, "alice", "ap-1", "default", "chat-1", "run-1",
                                                 approvals::ApprovalDecision::approve));
  auto answered = ft::wait_for_call(fake_.home(), [](const Json& c) {
    return c["surface"] == "ws" && c["details"]["direction"] == "in" &&
           c["details"].value("text", "") == R"({"id":"req-1","jsonrpc":"2.0","result":{"choice":"once"}})";
  });
  EXPECT_TRUE(answered);

  // After a restart the old request is unknown to the new service: the
  // decision fails and nothing is sent.
  ::kill((*first)->child->pid(), SIGKILL);
  ASSERT_TRUE(test::wait_until([&] { return !(*first)->is_alive(); }));
  auto second = start(supervisor);
  ASSERT_TRUE(second) << second.error();
  auto late = approvals::apply_approval_decision(reg, "alice", "ap-2", "default", "chat-1", "run-1",
                                                 approvals::ApprovalDecision::approve);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, approvals::ApprovalErrorKind::channel_closed);
  for (const auto& c : ft::read_calls(fake_.home(), "ws", "event")) {
    EXPECT_EQ(c["details"].value("text", "").find("req-2"), std::string::npos);
  }
  ctx_.call([&] { route.reset(); });
}

TEST(AgentServiceParts, OutputTailKeepsTheLast4000BytesFromACharacterBoundary) {
  ServiceOutputTail tail;
  tail.push(std::string(3990, 'a'));
  tail.push("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");  // 12 bytes and the line feed: 4004 in all
  const std::string kept = tail.copy();
  EXPECT_LE(kept.size(), ServiceOutputTail::kLimit);
  EXPECT_GE(kept.size(), ServiceOutputTail::kLimit - 3);
  EXPECT_NE(static_cast<unsigned char>(kept[0]) & 0xC0, 0x80);
  EXPECT_EQ(kept.substr(kept.size() - 13), "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\n");
}

TEST(AgentServiceParts, TokensPortsAndTimings) {
  auto a = make_service_token();
  auto b = make_service_token();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{48}")));
  EXPECT_NE(*a, *b);
  auto port = pick_free_loopback_port();
  ASSERT_TRUE(port);
  EXPECT_GT(*port, 0);
  const auto scaled = ServiceTimings{}.scaled(0.01);
  EXPECT_EQ(scaled.ready, 1800ms);
  EXPECT_EQ(scaled.exit_poll, 20ms);
}

}  // namespace
}  // namespace ombrel::tovrin
