// The admin status snapshot: key lines, the credential pool walk, and the
// route over a platform home with profiles, secrets files and auth.json.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "admin/admin_fixture.hpp"
#include "admin/pages/admin_status.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::admin::testing {
namespace {

TEST(AdminStatusKeyLines, OnlyAssignmentsOfTheExactKeyCount) {
  struct Case {
    std::string text;
    bool found;
  };
  const std::vector<Case> cases = {
      {"OPENAI_API_KEY=x\n", true},
      {"  OPENAI_API_KEY  =\r\n", true},  // blanks, an empty value, CR LF
      {"OTHER=1\nOPENAI_API_KEY=", true},
      {"# OPENAI_API_KEY=x\n", false},
      {"export OPENAI_API_KEY=x\n", false},
      {"OPENAI_API_KEY_2=x\n", false},
      {"OPENAI_API_KEY\n", false},
      {"openai_api_key=x\n", false},
      {"OPENAI_API_KEY=\xff\n", false},  // not UTF-8: no key lines at all
  };
  ombrel::test::TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.write(".env", c.text);
    EXPECT_EQ(env_file_has_key(path.string(), "OPENAI_API_KEY"), c.found) << c.text;
  }
  EXPECT_FALSE(env_file_has_key(std::nullopt, "OPENAI_API_KEY"));
  EXPECT_FALSE(env_file_has_key((dir.path() / "missing").string(), "OPENAI_API_KEY"));
}

Json pool_of(const std::string& auth_json) {
  std::vector<records::AuthPoolStatus> entries;
  collect_auth_pool_entries(Json::parse(auth_json), entries);
  Json out = Json::array();
  for (const auto& e : merge_auth_pool_entries(entries)) {
    out.push_back({e.provider, e.credential_count, e.exhausted_count, e.status});
  }
  return out;
}

TEST(AdminStatusAuthPool, WalkAndMergeTable) {
  struct Case {
    std::string name;
    std::string auth_json;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"one exhausted of two", R"({"credential_pool": {"openrouter": [{"exhausted": true}, {}]}})",
       R"([["openrouter", 2, 1, "available"]])"_json},
      {"all exhausted", R"({"credential_pool": {"openrouter": [{"exhausted": true}]}})",
       R"([["openrouter", 1, 1, "exhausted"]])"_json},
      {"empty, null and scalar pools; a string true",
       R"({"POOLS": {"a": [], "b": null, "c": {"x": 1}, "d": [{"exhausted": "true"}]}})",
       R"([["a", 0, 0, "empty"], ["b", 0, 0, "empty"], ["c", 1, 0, "available"], ["d", 1, 0, "available"]])"_json},
      {"named at two levels adds up",
       R"({"active": {"provider": "xai"}, "my_credentials": {"xai": [{"exhausted": true}]}})",
       R"([["xai", 2, 1, "configured"]])"_json},
      {"a providers object is walked", R"({"providers": {"p": {"provider": "anthropic"}}, "x": [{"provider": " "}]})",
       R"([["anthropic", 1, 0, "configured"]])"_json},
      {"secret-bearing members and names are never shown",
       R"({"provider_api_key": "sk-live-123", "provider_token": "tok", "provider": "has space",
           "default_provider": "ok.name:v1/x-y_z", "pool": {"sk-live 456": [], "fine": []}})",
       R"([["fine", 0, 0, "empty"], ["ok.name:v1/x-y_z", 1, 0, "configured"]])"_json},
  };
  for (const auto& c : cases) EXPECT_EQ(pool_of(c.auth_json), c.expected) << c.name;
}

// The route: a home with the profile "work", secrets files and auth.json.
class AdminStatusRoute : public ::testing::Test {
 protected:
  void start(const ft::Env& extra) {
    server = std::make_unique<AdminServer>(extra);
    for (const auto& [name, value] : server->env) env.set(name, value);
    const auto dir = server->tovrin_dir();
    server->put(dir / "profiles" / "work" / "config.yaml", "model:\n  provider: xai\n  default: grok\n");
    server->put(dir / "profiles" / "work" / ".env", "XAI_API_KEY=secret-profile-value\n");
    server->put(dir / ".env", "XAI_API_KEY=root\nOPENAI_API_KEY=secret-root-value\n");
    server->put(dir / "auth.json", R"({"credential_pool": {"openrouter": [{"exhausted": true}], "kimi": [{}]},
                                      "provider_api_key": "sk-auth-secret"})");
  }
  Json status() { return server->ok("GET", "/api/tovrin/admin-status"); }
  std::vector<Json> probe_args() {
    std::vector<Json> out;
    for (auto& call : ft::read_calls(server->platform.home(), "cli", "call")) {
      Json argv = call["argv"];
      argv.erase(argv.begin());
      out.push_back(argv);
    }
    return out;
  }

  std::unique_ptr<AdminServer> server;
  ombrel::test::ScopedEnv env;
};

TEST_F(AdminStatusRoute, ProfileChoiceAndKeySources) {
  struct Case {
    std::optional<std::string> tovrin_profile;
    std::string current;
    std::string xai_source;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "default", "~/.tovrin/.env"},
      {"   ", "default", "~/.tovrin/.env"},
      {"work", "work", "~/.tovrin/profiles/work/.env"},
      {" work", "default", "~/.tovrin/.env"},  // used untrimmed: names no profile
      {"missing", "default", "~/.tovrin/.env"},
  };
  for (const auto& c : cases) {
    ft::Env extra = {{"GEMINI_API_KEY", ""}};
    if (c.tovrin_profile) extra["TOVRIN_PROFILE"] = *c.tovrin_profile;
    start(extra);
    const Json s = status();
    SCOPED_TRACE(c.tovrin_profile.value_or("(unset)"));
    EXPECT_EQ(s["current_profile"], c.current);
    EXPECT_EQ(s["current_provider"], c.current == "work" ? Json("xai") : Json(nullptr));
    std::map<std::string, std::string> sources;
    for (const auto& e : s["env_health"]) sources[e["key"]] = e["present"] ? e["source_label"] : "-";
    EXPECT_EQ(s["env_health"].size(), 7u);
    EXPECT_EQ(sources["XAI_API_KEY"], c.xai_source);
    EXPECT_EQ(sources["OPENAI_API_KEY"], "~/.tovrin/.env");
    EXPECT_EQ(sources["GEMINI_API_KEY"], "process environment");  // set, to the empty value
    EXPECT_EQ(sources["KIMI_API_KEY"], "-");
    EXPECT_EQ(s["diagnostics"][2]["summary"], "3 provider key(s) present; values are hidden.");
    // The probes name the profile unless it is the default.
    std::vector<Json> expected_args = {{"doctor"}, {"status", "--all"}};
    if (c.current == "work") expected_args = {{"doctor", "--profile", "work"}, {"status", "--all", "--profile", "work"}};
    EXPECT_EQ(probe_args(), expected_args);
    server.reset();
  }
}

TEST_F(AdminStatusRoute, DiagnosticsGatesAndNoSecrets) {
  start({});
  server->put(server->tovrin_dir() / "profiles" / "work" / "auth.json", "{}");
  server->rules(Json::array({{{"id", "s"}, {"surface", "cli"}, {"match", {{"command_prefix", {"status"}}}},
                              {"do", {{"stdout", "sk-probe-output-secret\n"}, {"exit", 4}}}}}));
  const auto reply = server->call("GET", "/api/tovrin/admin-status", {}, kSameOrigin);
  ASSERT_EQ(reply.status, 200) << reply.body;
  for (std::string_view secret : {"secret-profile-value", "secret-root-value", "sk-auth-secret", "sk-probe"}) {
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret;
  }
  const Json s = Json::parse(reply.body);
  EXPECT_EQ(s["auth_status"], R"([{"provider": "kimi", "credential_count": 1, "exhausted_count": 0, "status": "available"},
      {"provider": "openrouter", "credential_count": 1, "exhausted_count": 1, "status": "exhausted"}])"_json);
  const Json& d = s["diagnostics"];
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[0], R"({"name": "Tovrin home", "status": "ok", "summary": "~/.tovrin"})"_json);
  EXPECT_EQ(d[1]["status"], "warning");  // the root has no config.yaml
  EXPECT_EQ(d[1]["details"], "Use tovrin config path/check/edit in a terminal for raw config operations.");
  EXPECT_FALSE(d[2].contains("details"));
  EXPECT_EQ(d[3], R"({"name": "Auth credential pool", "status": "warning", "summary": "2 provider pool entries detected."})"_json);
  EXPECT_EQ(d[4]["name"], "tovrin doctor");
  EXPECT_EQ(d[4]["status"], "ok");
  EXPECT_EQ(d[5]["name"], "tovrin status --all");
  EXPECT_EQ(d[5]["status"], "warning");
  EXPECT_EQ(d[5]["summary"], "CLI check exited with exit status: 4; raw output hidden.");
  EXPECT_EQ(s["operation_gates"].size(), 7u);
  EXPECT_EQ(s["operation_gates"][6]["id"], "auth-add");
  EXPECT_TRUE(s["refreshed_at"].get<std::string>().ends_with("Z"));
  // Without an Origin nothing runs.
  const std::size_t calls = probe_args().size();
  const auto refused = server->call("GET", "/api/tovrin/admin-status", {}, {});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Json::parse(refused.body)["error"], "Tovrin admin request requires same-origin Origin or Referer header");
  EXPECT_EQ(probe_args().size(), calls);
}

}  // namespace
}  // namespace ombrel::admin::testing
