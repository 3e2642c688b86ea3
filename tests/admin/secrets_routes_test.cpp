// The three secrets routes over real files, with the real ops bridge script
// run against the stand-in's modules for the listing's enrichment.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "admin/secrets/secrets_file.hpp"
#include "admin_fixture.hpp"

namespace ombrel::admin {
namespace {

using testing::AdminServer;
using testing::Json;
using testing::module_rule;

constexpr std::string_view kSecretValue = "dummy-sk-7f3a9c1e5b";

mode_t mode_of_file(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

const Json* view_of(const Json& keys, std::string_view key) {
  for (const auto& k : keys) {
    if (k["key"] == key) return &k;
  }
  return nullptr;
}

std::vector<std::string> listed_keys(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& k : reply["keys"]) out.push_back(k["key"]);
  return out;
}

TEST(SecretsRoutes, SaveWritesTheFileAndTheCatalogueAndShowsNoValue) {
  AdminServer s;
  s.put(s.env_file(), "export MY_KEY=old\r\nOTHER=1");
  auto reply = s.ok("POST", "/api/tovrin/secrets",
                    {{"key", " MY_KEY "}, {"value", kSecretValue}, {"label", "Line\none"}, {"scope", " global "}});
  ASSERT_FALSE(reply.is_null());
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["message"],
            "Saved secrets are available to new Tovrin sessions. Running gateway or long-lived agent processes may "
            "need /reload or restart to pick up changes.");
  const Json& secret = reply["secret"];
  EXPECT_EQ(secret["key"], "MY_KEY");
  EXPECT_EQ(secret["name"], "MY_KEY");
  EXPECT_EQ(secret["label"], "Line one");
  EXPECT_EQ(secret["service"], "Custom");
  EXPECT_EQ(secret["present"], true);
  EXPECT_EQ(secret["available"], true);
  EXPECT_EQ(secret["updated_at"], file_modified_at(s.env_file()).value());
  EXPECT_EQ(s.slurp(s.env_file()), "MY_KEY=" + std::string(kSecretValue) + "\nOTHER=1\n");
  EXPECT_EQ(mode_of_file(s.env_file()), 0600u);
  EXPECT_EQ(mode_of_file(s.catalog_file()), 0600u);
  EXPECT_EQ(reply.dump().find(kSecretValue), std::string::npos);
  EXPECT_EQ(s.slurp(s.catalog_file()).find(kSecretValue), std::string::npos);

  // A second save without texts resets the label to the default.
  reply = s.ok("POST", "/api/tovrin/secrets", {{"key", "MY_KEY"}, {"value", "v 2"}, {"label", "   "}});
  EXPECT_EQ(reply["secret"]["label"], "My Key");
  EXPECT_EQ(s.slurp(s.env_file()), "MY_KEY=\"v 2\"\nOTHER=1\n");
  auto stored = Json::parse(s.slurp(s.catalog_file()));
  std::vector<std::string> keys;
  for (const auto& e : stored["entries"]) keys.push_back(e["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"MY_KEY", "OPENROUTER_API_KEY", "OPENROUTER_MANAGEMENT_API_KEY"}));
  EXPECT_EQ(stored["entries"][0]["label"], "My Key");

  reply = s.ok("POST", "/api/tovrin/secrets", {{"key", "OPENROUTER_API_KEY"}, {"value", "dummy"}, {"scope", ""}});
  EXPECT_EQ(reply["secret"]["label"], "OpenRouter API Key");
  EXPECT_EQ(reply["secret"]["service"], "OpenRouter");
}

TEST(SecretsRoutes, RefusalsComeBeforeAnyFileIsTouched) {
  AdminServer s;
  struct Case {
    const char* name;
    Json body;
    std::string expected;
  };
  const std::string must_match = "400 Secret name must match [A-Z_][A-Z0-9_]*";
  const std::string single = "400 Secret value must be a single line";
  const std::vector<Case> cases = {
      {"blank key", {{"key", "  "}, {"value", "v"}}, "400 Secret name is required"},
      {"lower-case key", {{"key", "foo"}, {"value", "v"}}, must_match},
      {"empty value", {{"key", "FOO"}, {"value", ""}}, "400 Secret value is required"},
      {"line feed", {{"key", "FOO"}, {"value", "a\nb"}}, single},
      {"carriage return", {{"key", "FOO"}, {"value", "a\rb"}}, single},
      {"NUL", {{"key", "FOO"}, {"value", std::string("a\0b", 3)}}, single},
      {"vertical tab", {{"key", "FOO"}, {"value", "a\x0b"}}, single},
      {"DEL", {{"key", "FOO"}, {"value", "a\x7f"}}, single},
      {"next line", {{"key", "FOO"}, {"value", "a\u0085b"}}, single},
      {"line separator", {{"key", "FOO"}, {"value", "a\u2028b"}}, single},
      {"paragraph separator", {{"key", "FOO"}, {"value", "a\u2029b"}}, single},
      {"other scope", {{"key", "FOO"}, {"value", "v"}, {"scope", "profile"}},
       "400 Only global Tovrin secret scope is supported from Ombrel"},
      {"scope case", {{"key", "FOO"}, {"value", "v"}, {"scope", "Global"}},
       "400 Only global Tovrin secret scope is supported from Ombrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.refusal("POST", "/api/tovrin/secrets", c.body), c.expected);
  }
  EXPECT_EQ(s.refusal("DELETE", "/api/tovrin/secrets/foo"), must_match);
  EXPECT_EQ(s.refusal("DELETE", "/api/tovrin/secrets/%20"), "400 Secret name is required");
  EXPECT_FALSE(std::filesystem::exists(s.env_file()));
  EXPECT_FALSE(std::filesystem::exists(s.catalog_file()));

  // A tab is no line break; with "#" it is quoted.
  s.ok("POST", "/api/tovrin/secrets", {{"key", "FOO"}, {"value", "a\tb#"}});
  EXPECT_EQ(s.slurp(s.env_file()), "FOO=\"a\tb#\"\n");

  // The origin check, after the body reader.
  auto foreign = s.call("POST", "/api/tovrin/secrets", Json{{"key", "FOO"}, {"value", "v"}}.dump(),
                        {{"origin", "https://evil.example"}, {"content-type", "application/json"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_NE(foreign.body.find("Tovrin secrets request origin host is not allowed"), std::string::npos);
  auto malformed = s.call("POST", "/api/tovrin/secrets", "{", {{"content-type", "application/json"}});
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(s.call("GET", "/api/tovrin/secrets", "", {}).status, 403);
  EXPECT_EQ(s.call("DELETE", "/api/tovrin/secrets/FOO", "", {}).status, 403);

  // A body of the wrong type names the member, not the value.
  auto typed = s.call("POST", "/api/tovrin/secrets", R"({"key": "FOO", "value": 918273645})");
  EXPECT_EQ(typed.status, 422);
  EXPECT_EQ(typed.body, "Failed to deserialize the JSON body into the target type: value: invalid type: integer, "
                        "expected a string at line 1 column 33");
  typed = s.call("POST", "/api/tovrin/secrets", R"({"key": "FOO", "value": "v", "label": true})");
  EXPECT_EQ(typed.status, 422);
  EXPECT_EQ(typed.body.find("true"), std::string::npos) << typed.body;
}

TEST(SecretsRoutes, DeleteRewritesAndMarksAbsent) {
  AdminServer s;
  // Deleting from nothing creates an empty private file and records the key.
  auto reply = s.ok("DELETE", "/api/tovrin/secrets/GHOST_KEY");
  ASSERT_FALSE(reply.is_null());
  EXPECT_EQ(reply["secret"]["present"], false);
  EXPECT_EQ(reply["secret"]["available"], false);
  EXPECT_EQ(reply["secret"]["label"], "Ghost Key");
  EXPECT_TRUE(reply["secret"].contains("updated_at"));
  EXPECT_EQ(s.slurp(s.env_file()), "");
  EXPECT_EQ(mode_of_file(s.env_file()), 0600u);
  auto stored = Json::parse(s.slurp(s.catalog_file()));
  ASSERT_EQ(stored["entries"].size(), 3u);
  EXPECT_EQ(stored["entries"][0]["key"], "GHOST_KEY");
  EXPECT_EQ(stored["entries"][0]["present"], false);

  s.put(s.env_file(), "A=1\r\nFOO=\"-----BEGIN KEY-----\nMIIB\n-----END KEY-----\"\nexport FOO=2\nB=3");
  s.ok("POST", "/api/tovrin/secrets", {{"key", "KEEP"}, {"value", "x"}, {"purpose", "kept"}});
  reply = s.ok("DELETE", "/api/tovrin/secrets/FOO");
  EXPECT_EQ(s.slurp(s.env_file()), "A=1\nB=3\n\nKEEP=x\n");
  reply = s.ok("DELETE", "/api/tovrin/secrets/KEEP");
  EXPECT_EQ(reply["secret"]["purpose"], "kept");  // texts stay; only presence changes
  EXPECT_EQ(reply["secret"]["present"], false);
}

TEST(SecretsRoutes, BrokenCatalogueAnswersAfterTheValueIsSaved) {
  AdminServer s;
  s.put(s.catalog_file(), "[{\"key\": ");
  EXPECT_EQ(s.refusal("POST", "/api/tovrin/secrets", {{"key", "FOO"}, {"value", "v"}}),
            "400 Tovrin secrets catalog JSON is invalid");
  EXPECT_EQ(s.slurp(s.env_file()), "FOO=v\n");
  EXPECT_EQ(s.slurp(s.catalog_file()), "[{\"key\": ");
  EXPECT_EQ(s.refusal("GET", "/api/tovrin/secrets"), "400 Tovrin secrets catalog JSON is invalid");
}

TEST(SecretsRoutes, ConcurrentSavesOfDifferentKeysAllLand) {
  AdminServer s;
  constexpr int kWriters = 8;
  std::vector<int> statuses(kWriters, 0);
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        ombrel::test::HttpClient client("127.0.0.1", s.server->port(), std::chrono::seconds(60));
        const Json body = {{"key", "KEY_" + std::to_string(i)}, {"value", "v" + std::to_string(i)}};
        statuses[i] = client.request("POST", "/api/tovrin/secrets", testing::kSameOriginJson, body.dump()).status;
      });
    }
  }
  const std::string text = s.slurp(s.env_file());
  const auto stored = Json::parse(s.slurp(s.catalog_file()));
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(statuses[i], 200);
    const std::string key = "KEY_" + std::to_string(i);
    EXPECT_NE(text.find(key + "=v" + std::to_string(i) + "\n"), std::string::npos) << key;
    EXPECT_NE(view_of(stored["entries"], key), nullptr) << key;
  }
}

TEST(SecretsRoutes, ListingFromTheFilesWithoutBridge) {
  AdminServer s({}, false);
  auto empty = s.ok("GET", "/api/tovrin/secrets");
  ASSERT_FALSE(empty.is_null());
  EXPECT_EQ(listed_keys(empty), (std::vector<std::string>{"OPENROUTER_API_KEY", "OPENROUTER_MANAGEMENT_API_KEY"}));
  EXPECT_FALSE(empty.contains("categories"));
  for (const auto& k : empty["keys"]) {
    EXPECT_EQ(k["present"], false);
    EXPECT_FALSE(k.contains("updated_at") || k.contains("category") || k.contains("description"));
  }
  EXPECT_EQ(empty["scope"], "global");
  EXPECT_EQ(empty["path_label"], "~/.tovrin/.env");
  EXPECT_EQ(empty["catalog_path_label"], "~/.tovrin/secrets.catalog.json");

  s.put(s.env_file(), "export FOO=" + std::string(kSecretValue) + "\n  BAR = x y\n#BAZ=1\nfoo=2\nFOO=again\n");
  s.put(s.catalog_file(), R"([{"key": "CAT_ONLY", "name": "", "label": "Cat", "service": "Svc", "purpose": "",
      "usage_notes": "", "scope": "", "available": true, "present": true, "path_label": "x"}])");
  auto listed = s.ok("GET", "/api/tovrin/secrets");
  EXPECT_EQ(listed_keys(listed), (std::vector<std::string>{"BAR", "CAT_ONLY", "FOO", "OPENROUTER_API_KEY",
                                                           "OPENROUTER_MANAGEMENT_API_KEY"}));
  const std::string mtime = file_modified_at(s.env_file()).value();
  const Json* foo = view_of(listed["keys"], "FOO");
  EXPECT_EQ((*foo)["present"], true);
  EXPECT_EQ((*foo)["label"], "Foo");
  EXPECT_EQ((*foo)["service"], "Custom");
  EXPECT_EQ((*foo)["updated_at"], mtime);
  EXPECT_EQ((*view_of(listed["keys"], "BAR"))["present"], true);
  const Json* cat = view_of(listed["keys"], "CAT_ONLY");
  EXPECT_EQ((*cat)["present"], false);
  EXPECT_EQ((*cat)["available"], false);
  EXPECT_EQ((*cat)["service"], "Svc");
  EXPECT_EQ(listed.dump().find(kSecretValue), std::string::npos);

  s.put(s.env_file(), "A=\xff\n");
  EXPECT_EQ(s.refusal("GET", "/api/tovrin/secrets"), "500 Failed to read Tovrin env metadata: invalid data");
}

TEST(SecretsRoutes, ListingEnrichedByThePlatformCatalogue) {
  AdminServer s;
  s.put(s.env_file(), "FOO=1\nBAR=2\n");
  const Json vars = {
      {"OPENROUTER_API_KEY",
       {{"category", "llm"}, {"description", "  Router key  "}, {"url", "https://openrouter.example/keys"},
        {"password", true}}},
      {"OPENROUTER_MANAGEMENT_API_KEY", {{"category", "llm"}, {"url", "http://plain.example/"}}},
      {"FOO", {{"description", "Foo things"}}},
      {"BAR", "not a mapping"},
  };
  s.rules(Json::array(
      {module_rule("vars", "tovrin_cli.config", {{"event", "import"}}, {{"attrs", {{"OPTIONAL_ENV_VARS", vars}}}})}));
  auto listed = s.ok("GET", "/api/tovrin/secrets");
  ASSERT_FALSE(listed.is_null());
  const Json& api = *view_of(listed["keys"], "OPENROUTER_API_KEY");
  EXPECT_EQ(api["category"], "llm");
  EXPECT_EQ(api["description"], "Router key");
  EXPECT_EQ(api["signup_url"], "https://openrouter.example/keys");
  const Json& mgmt = *view_of(listed["keys"], "OPENROUTER_MANAGEMENT_API_KEY");
  EXPECT_EQ(mgmt["category"], "llm");
  EXPECT_FALSE(mgmt.contains("signup_url"));
  EXPECT_FALSE(mgmt.contains("description"));
  const Json& foo = *view_of(listed["keys"], "FOO");
  EXPECT_EQ(foo["category"], "custom");  // the bridge's default for a missing category
  EXPECT_EQ(foo["description"], "Foo things");
  EXPECT_EQ(foo["purpose"], "Custom/private app credential.");
  EXPECT_EQ((*view_of(listed["keys"], "BAR"))["category"], "custom");
  // Two and two: byte order.
  EXPECT_EQ(listed["categories"], Json({"custom", "llm"}));

  // A blank purpose takes the description; more keys in one category put it first.
  s.put(s.catalog_file(), R"([{"key": "FOO", "name": "", "label": "", "service": "", "purpose": " ",
      "usage_notes": "", "scope": "", "available": false, "present": false, "path_label": ""}])");
  s.put(s.env_file(), "FOO=1\n");
  s.rules(Json::array({module_rule(
      "vars", "tovrin_cli.config", {{"event", "import"}},
      {{"attrs",
        {{"OPTIONAL_ENV_VARS",
          {{"FOO", {{"category", "llm"}, {"description", "Foo things"}}}, {"OPENROUTER_API_KEY", {{"category", "llm"}}},
           {"OPENROUTER_MANAGEMENT_API_KEY", {{"category", "llm"}}}}}}}})}));
  listed = s.ok("GET", "/api/tovrin/secrets");
  EXPECT_EQ((*view_of(listed["keys"], "FOO"))["purpose"], "Foo things");
  EXPECT_EQ(listed["categories"], Json({"llm"}));

  // No catalogue on the platform: the listing stands without enrichment.
  s.rules(Json::array({module_rule("gone", "tovrin_cli.config", {{"event", "import"}}, {{"missing", true}})}));
  listed = s.ok("GET", "/api/tovrin/secrets");
  EXPECT_FALSE(listed.contains("categories"));
  EXPECT_FALSE((*view_of(listed["keys"], "FOO")).contains("category"));
}

TEST(SecretsRoutes, ValueLeavesNoTraceOutsideTheFile) {
  AdminServer s;
  ::testing::internal::CaptureStderr();
  std::string replies;
  replies += s.call("POST", "/api/tovrin/secrets", Json{{"key", "LEAK"}, {"value", kSecretValue}}.dump()).body;
  replies += s.call("POST", "/api/tovrin/secrets", Json{{"key", "bad"}, {"value", kSecretValue}}.dump()).body;
  replies += s.call("POST", "/api/tovrin/secrets",
                    Json{{"key", "LEAK"}, {"value", std::string(kSecretValue) + "\n"}}.dump())
                 .body;
  replies += s.call("GET", "/api/tovrin/secrets", "", testing::kSameOrigin).body;
  replies += s.call("DELETE", "/api/tovrin/secrets/LEAK", "", testing::kSameOrigin).body;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(replies.find(kSecretValue), std::string::npos);
  EXPECT_EQ(err.find(kSecretValue), std::string::npos);
  EXPECT_EQ(s.slurp(s.platform.home().call_log).find(kSecretValue), std::string::npos);
  for (const auto& e : std::filesystem::recursive_directory_iterator(s.platform.home().home)) {
    if (!e.is_regular_file() || e.path() == s.env_file()) continue;
    EXPECT_EQ(s.slurp(e.path()).find(kSecretValue), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace ombrel::admin
