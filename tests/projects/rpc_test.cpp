#include "projects/rpc.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "core/time/clock.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"

namespace ombrel::projects {
namespace {

using Json = nlohmann::json;
namespace ft = test::fake_tovrin;
using namespace std::chrono_literals;

constexpr const char* kToken = "tok-1";

Json rpc_rule(std::string method, Json effect) {
  return {{"id", method}, {"surface", "rpc"}, {"match", {{"method", std::move(method)}}}, {"do", std::move(effect)}};
}

Json tree_of(std::size_t n, std::string id_prefix = "t") {
  Json projects = Json::array();
  for (std::size_t i = 0; i < n; ++i) projects.push_back({{"id", id_prefix + std::to_string(i)}, {"repos", Json::array()}});
  return {{"projects", std::move(projects)}};
}

class ProjectsRpc : public ::testing::Test {
 protected:
  ProjectsRpc()
      : fake({{"profiles", {{"p", {{"projects", {{"generate", {{"projects", 2}, {"repos", 1}, {"groups", 1}, {"sessions", 1}}}}}}}}}}),
        server(fake.home(), "remote", {{"TOVRIN_DASHBOARD_SESSION_TOKEN", kToken}}) {}

  std::expected<ProjectsRpcData, ProjectsFailure> fetch(core::Clock::Duration budget = kRpcBudget,
                                                        std::optional<std::string> base_url = std::nullopt) {
    ProjectsRpcOptions options;
    options.base_url = base_url.value_or(server.url());
    options.profile = "p";
    options.token = kToken;
    options.budget = budget;
    return test::run_sync(fetch_projects_rpc_data(std::move(options), core::real_clock()));
  }

  std::vector<Json> rpc_calls() const {
    std::vector<Json> out;
    for (const Json& record : ft::read_calls(fake.home(), "rpc", "event")) out.push_back(record.at("details"));
    return out;
  }

  ft::FakeTovrin fake;
  ft::PlatformServer server;
};

TEST_F(ProjectsRpc, DefaultAnswersOfTheProfile) {
  auto data = fetch();
  ASSERT_TRUE(data) << static_cast<int>(data.error());
  EXPECT_EQ(data->list.at("projects").size(), 2u);
  EXPECT_EQ(data->tree.at("projects").size(), 2u);
  ASSERT_EQ(data->sessions.size(), 2u);
  EXPECT_TRUE(data->sessions.at("proj-1").at("project").is_object());
  // The requests as written, in order.
  std::vector<std::string> sent;
  for (const Json& record : ft::read_calls(fake.home(), "ws", "event")) {
    if (record["details"]["direction"] == "in") sent.push_back(record["details"]["text"]);
  }
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], R"({"id":1,"jsonrpc":"2.0","method":"projects.list","params":{"profile":"p"}})");
  EXPECT_EQ(sent[1],
            R"({"id":2,"jsonrpc":"2.0","method":"projects.tree","params":{"preview_limit":3,"profile":"p","session_limit":200}})");
  EXPECT_EQ(sent[2],
            R"({"id":3,"jsonrpc":"2.0","method":"projects.project_sessions","params":{"profile":"p","project_id":"proj-0","session_limit":200}})");
  auto accepted = ft::read_calls(fake.home(), "projects_ws", "event");
  ASSERT_FALSE(accepted.empty());
  EXPECT_EQ(accepted[0]["details"]["profile"], "p");
  EXPECT_EQ(accepted[0]["details"]["token"], kToken);
  // The exchange ends with a Close frame without a code.
  ASSERT_TRUE(ft::wait_for_call(fake.home(), [](const Json& r) {
    return r.value("surface", "") == "projects_ws" && r["details"]["direction"] == "close";
  }));
}

TEST_F(ProjectsRpc, ExchangeTable) {
  const Json foreign = {{"json", {{"jsonrpc", "2.0"}, {"method", "event"}}}};
  auto list_rule = [](Json effect) { return Json::array({rpc_rule("projects.list", std::move(effect))}); };
  auto refuse_upgrade = [](int status) {
    return Json::array({{{"id", "refuse"}, {"surface", "http"}, {"match", {{"path", "/api/ws"}}}, {"do", {{"status", status}}}}});
  };
  const struct {
    const char* what;
    Json rules;
    std::optional<ProjectsFailure> kind;  // none: the exchange succeeds
  } cases[] = {
      {"notifications before the answer",
       list_rule({{"before", Json::array({foreign, {{"json", {{"id", 9}, {"result", 1}}}}, {{"ping", "hi"}}})}}),
       std::nullopt},
      {"-32601", list_rule({{"error", {{"code", -32601}, {"message", "anything"}}}}), ProjectsFailure::unsupported},
      {"Method Not Found, code 7", list_rule({{"error", {{"code", 7}, {"message", "Method Not Found"}}}}),
       ProjectsFailure::unsupported},
      {"No PERMISSION", list_rule({{"error", {{"code", -32000}, {"message", "No PERMISSION"}}}}),
       ProjectsFailure::permission_denied},
      {"code 401", list_rule({{"error", {{"code", 401}, {"message", "x"}}}}), ProjectsFailure::permission_denied},
      {"code 403 as text", list_rule({{"error", {{"code", "403"}, {"message", "nope"}}}}), ProjectsFailure::malformed},
      {"500 oops", list_rule({{"error", {{"code", 500}, {"message", "oops"}}}}), ProjectsFailure::malformed},
      {"neither error nor result", list_rule({{"raw", R"({"id":1,"jsonrpc":"2.0"})"}}), ProjectsFailure::malformed},
      {"tree result null", Json::array({rpc_rule("projects.tree", {{"result", nullptr}})}), ProjectsFailure::malformed},
      {"127 foreign messages", list_rule({{"before", Json::array({{{"repeat", 127}, {"frame", foreign}}})}}),
       std::nullopt},
      {"128 foreign messages", list_rule({{"before", Json::array({{{"repeat", 128}, {"frame", foreign}}})}}),
       ProjectsFailure::malformed},
      {"not JSON", list_rule({{"before", Json::array({{{"text", "{nope"}}})}}), ProjectsFailure::malformed},
      {"text of 1 MiB", list_rule({{"before", Json::array({{{"text_size", 1'048'576}}})}}), std::nullopt},
      {"text over 1 MiB", list_rule({{"before", Json::array({{{"text_size", 1'048'577}}})}}),
       ProjectsFailure::oversized},
      {"binary of 1 MiB", list_rule({{"before", Json::array({{{"binary_size", 1'048'576}}})}}), std::nullopt},
      {"binary over 1 MiB", list_rule({{"before", Json::array({{{"binary_size", 1'048'577}}})}}),
       ProjectsFailure::oversized},
      {"close 4401", list_rule({{"before", Json::array({{{"close", 4401}}})}}), ProjectsFailure::permission_denied},
      {"close 4403", list_rule({{"before", Json::array({{{"close", 4403}}})}}), ProjectsFailure::permission_denied},
      {"close 1000", list_rule({{"before", Json::array({{{"close", 1000}}})}}), ProjectsFailure::unreachable},
      {"close without code", list_rule({{"before", Json::array({{{"close", nullptr}}})}}),
       ProjectsFailure::unreachable},
      {"upgrade refused 401", refuse_upgrade(401), ProjectsFailure::permission_denied},
      {"upgrade refused 403", refuse_upgrade(403), ProjectsFailure::permission_denied},
      {"upgrade refused 500", refuse_upgrade(500), ProjectsFailure::unreachable},
      {"257 tree projects", Json::array({rpc_rule("projects.tree", {{"result", tree_of(257)}})}),
       ProjectsFailure::oversized},
      {"empty project id",
       Json::array({rpc_rule("projects.tree", {{"result", {{"projects", Json::array({{{"id", ""}}})}}}})}),
       ProjectsFailure::malformed},
      {"project id of 4,097 bytes",
       Json::array({rpc_rule("projects.tree",
                             {{"result", {{"projects", Json::array({{{"id", std::string(4097, 'i')}}})}}}})}),
       ProjectsFailure::malformed},
  };
  for (const auto& c : cases) {
    ft::set_rules(fake.home(), c.rules);
    auto data = fetch();
    if (!c.kind) {
      EXPECT_TRUE(data) << c.what << ": " << static_cast<int>(data.error());
    } else {
      ASSERT_FALSE(data) << c.what;
      EXPECT_EQ(data.error(), *c.kind) << c.what;
    }
  }
}

TEST_F(ProjectsRpc, SessionCallsFollowTheFirst24TreeProjects) {
  ft::set_rules(fake.home(), Json::array({rpc_rule("projects.tree", {{"result", tree_of(30)}})}));
  auto data = fetch();
  ASSERT_TRUE(data) << static_cast<int>(data.error());
  std::vector<Json> sessions;
  for (const Json& call : rpc_calls()) {
    if (call["method"] == "projects.project_sessions") sessions.push_back(call);
  }
  ASSERT_EQ(sessions.size(), 24u);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    EXPECT_EQ(sessions[i]["id"], 3 + i);
    EXPECT_EQ(sessions[i]["params"]["project_id"], "t" + std::to_string(i));
  }
  EXPECT_EQ(data->sessions.size(), 24u);

  ft::clear_rules(fake.home());
  ft::set_rules(fake.home(), Json::array({rpc_rule("projects.tree", {{"result", tree_of(257)}})}));
  const auto before = rpc_calls().size();
  EXPECT_EQ(fetch().error(), ProjectsFailure::oversized);
  const auto calls = rpc_calls();
  ASSERT_EQ(calls.size(), before + 2);  // list and tree only
  EXPECT_EQ(calls.back()["method"], "projects.tree");
}

TEST_F(ProjectsRpc, AnIdWrittenAsTextIsNeverTheAnswer) {
  ft::set_rules(fake.home(), Json::array({rpc_rule("projects.list", {{"reply_id", "1"}})}));
  EXPECT_EQ(fetch(1500ms).error(), ProjectsFailure::unreachable);
  // The same answer with the numeric id is taken.
  ft::set_rules(fake.home(), Json::array({rpc_rule("projects.list", {{"reply_id", 1}})}));
  EXPECT_TRUE(fetch());
}

TEST_F(ProjectsRpc, OtherSchemesAreUnreachableWithoutAConnection) {
  EXPECT_EQ(fetch(kRpcBudget, "ftp://127.0.0.1:" + std::to_string(server.port()) + "/").error(),
            ProjectsFailure::unreachable);
  EXPECT_TRUE(ft::read_calls(fake.home(), "http", "event").empty());
}

TEST(ProjectsWsUrl, FromTheBaseUrl) {
  const struct {
    std::string base;
    std::string profile;
    std::optional<std::string> token;
    std::optional<std::string> url;
    bool withheld = false;
  } cases[] = {
      {"http://h/", "p", std::nullopt, "ws://h/api/ws?profile=p"},
      {"https://h:8443/base/", "p", "t", "wss://h:8443/base/api/ws?profile=p&token=t"},
      {"https://h/base//?q=1#f", "p", "t", "wss://h/base/api/ws?profile=p&token=t"},
      {"http://127.0.0.1:9/", "p", "", "ws://127.0.0.1:9/api/ws?profile=p"},
      {"http://127.0.0.1:9", "a b&c", "x y", "ws://127.0.0.1:9/api/ws?profile=a+b%26c&token=x+y"},
      {"http://localhost:9/gw", "p", "t", "ws://localhost:9/gw/api/ws?profile=p&token=t"},
      {"http://gw.example:9/", "p", "t", "ws://gw.example:9/api/ws?profile=p", true},
      {"ftp://h/", "p", "t", std::nullopt},
      {"not a url", "p", "t", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = projects_ws_url(c.base, c.profile, c.token);
    ASSERT_EQ(url.has_value(), c.url.has_value()) << c.base;
    if (!url) continue;
    EXPECT_EQ(url->url, *c.url) << c.base;
    EXPECT_EQ(url->token_withheld, c.withheld) << c.base;
  }
}

}  // namespace
}  // namespace ombrel::projects
