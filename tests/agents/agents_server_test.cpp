// The agent routes in the real server over the stand-in's "agents" HOME.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "support/wait.hpp"

namespace ombrel::agents {
namespace {

using Json = nlohmann::json;
namespace ft = ombrel::test::fake_tovrin;

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ids of an agent list reply, sorted.
std::vector<std::string> ids_of(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& agent : Json::parse(body)) out.push_back(agent.at("id"));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AgentsServer, ListCreateDeleteAndAGroupThatReachesTheDisk) {
  ft::FakeTovrin platform(Json::object(), "agents");
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  const std::string data = platform.home().home.string() + "/data";
  env["OMBREL_DATA_DIR"] = data;
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  ombrel::test::HttpClient browser("127.0.0.1", server.port(), std::chrono::seconds(60));
  const auto op = ombrel::test::sign_in_operator(browser, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  // A group first, while the persist worker has written nothing yet.
  auto group = browser.request("POST", "/api/groups", op.guarded_json, R"({"name":"night shift"})");
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string group_id = Json::parse(group.body).at("id");
  EXPECT_TRUE(ombrel::test::wait_until(
      [&] { return file_text(data + "/store.json").find(group_id) != std::string::npos; }, std::chrono::seconds(60)))
      << "store.json holds the new group";

  auto list = browser.request("GET", "/api/agents", op.guarded);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Json::parse(list.body).size(), 7u) << list.body;

  // The platform's inventory lists the folder "Beta" as "beta" and the folder "main" too:
  // "Beta" stays one agent, and "main" is never one.
  auto created = browser.request("POST", "/api/agents", op.guarded_json, R"({"name":"  Research-Bot "})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(ids_of(created.body),
            (std::vector<std::string>{"Beta", "alpha", "bare", "kivo", "linked", "nomodel", "research-bot"}));
  auto deleted = browser.request("DELETE", "/api/agents/Research-Bot", op.guarded);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(ids_of(deleted.body), (std::vector<std::string>{"Beta", "alpha", "bare", "kivo", "linked", "nomodel"}));
  auto discovered = browser.request("POST", "/api/agents/discover", op.guarded);
  ASSERT_EQ(discovered.status, 200) << discovered.body;
  EXPECT_EQ(ids_of(discovered.body),
            (std::vector<std::string>{"Beta", "alpha", "bare", "kivo", "linked", "nomodel", "unknown"}));
  std::vector<std::string> commands;
  for (const auto& call : ft::read_calls(platform.home(), "cli", "call")) {
    commands.push_back(call.at("details").at("command").dump());
  }
  EXPECT_EQ(commands, (std::vector<std::string>{R"(["profile","create"])", R"(["profile","list"])",
                                                R"(["profile","delete"])", R"(["profile","list"])"}));
}


TEST(AgentsServer, AnEditReachesTheProfileFilesAndTheLog) {
  ft::FakeTovrin platform(Json::object(), "agents");
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_DATA_DIR"] = platform.home().home.string() + "/data";
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  ombrel::test::HttpClient browser("127.0.0.1", server.port(), std::chrono::seconds(60));
  const auto op = ombrel::test::sign_in_operator(browser, server.port(), "operator", "dummy-operator-password");
  ASSERT_EQ(browser.request("GET", "/api/agents", op.guarded).status, 200);

  auto edited = browser.request("PATCH", "/api/agents/alpha", op.guarded_json,
                                R"({"provider":"fake","model":"fake-model","soul_md":{"content":"You are **Ada**."}})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(Json::parse(edited.body)["metadata"]["soul_md"]["content"], "You are **Ada**.");
  const auto profile = platform.home().profiles.at("alpha");
  EXPECT_EQ(file_text((profile / "SOUL.md").string()), "You are **Ada**.");
  EXPECT_EQ(ft::read_yaml(profile / "config.yaml")["model"]["default"], "fake-model");
  EXPECT_TRUE(server.child().wait_for_stderr(
      "Agent alpha model config persisted: Profile model updated in config.yaml. Start a new Tovrin session (or "
      "restart its long-lived gateway) to use provider fake and model fake-model. (backup: "
      "~/.tovrin/profiles/alpha/config.yaml.bak-om-model-defaults-",
      std::chrono::seconds(60)))
      << server.child().err();
}

// The default agent's config.yaml decides each listing as it is at the
// request, whatever the server kept from the one before.
TEST(AgentsServer, EachChangeOfTheDefaultAgentsConfigShowsAtTheNextListing) {
  ft::FakeTovrin platform(Json{{"root", {{"config_text", "model:\n  default: m1\n  provider: p1\n"}}}}, "agents");
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_DATA_DIR"] = platform.home().home.string() + "/data";
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  ombrel::test::HttpClient browser("127.0.0.1", server.port(), std::chrono::seconds(60));
  const auto op = ombrel::test::sign_in_operator(browser, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  const std::filesystem::path config = platform.home().tovrin_home / "config.yaml";
  const auto kivo = [&] {
    auto list = browser.request("GET", "/api/agents", op.guarded);
    EXPECT_EQ(list.status, 200) << list.body;
    for (const auto& agent : Json::parse(list.body)) {
      if (agent.at("id") == "kivo") return Json{{"model", agent.at("model")}, {"state", agent.at("state")}};
    }
    return Json();
  };

  EXPECT_EQ(kivo(), (Json{{"model", "m1"}, {"state", "online"}}));
  EXPECT_EQ(kivo(), (Json{{"model", "m1"}, {"state", "online"}}));
  {
    // One byte, in place: the same inode and size.
    std::fstream file(config, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(std::string_view("model:\n  default: m").size()));
    file.put('2');
  }
  EXPECT_EQ(kivo(), (Json{{"model", "m2"}, {"state", "online"}}));
  std::ofstream(config.string() + ".new") << "model:\n  default: m3\n  provider: p1\n";
  std::filesystem::rename(config.string() + ".new", config);
  EXPECT_EQ(kivo(), (Json{{"model", "m3"}, {"state", "online"}}));
  std::filesystem::remove(config);
  EXPECT_EQ(kivo(), (Json{{"model", "unknown"}, {"state", "offline"}}));
}

}  // namespace
}  // namespace ombrel::agents
