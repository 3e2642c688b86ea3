// The profile administration client against the stand-in's profile API and
// its `tovrin profile` commands.

#include "tovrin/agents/profile_admin.hpp"

#include "api/settings/tovrin_settings.hpp"

#include <gtest/gtest.h>

#include "core/env/env.hpp"
#include "platform_env.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "http/error_status.hpp"

namespace ombrel::tovrin {
namespace {

namespace ft = test::fake_tovrin;
using namespace std::chrono_literals;
using Json = nlohmann::json;

Json http_rule(const std::string& id, const std::string& method, const std::string& path, Json reply) {
  return {{"id", id},
          {"surface", "http"},
          {"match", {{"method", method}, {"path", path}}},
          {"times", 1},
          {"do", std::move(reply)}};
}

class ProfileApi : public ::testing::Test {
 protected:
  ProfileApi() : fake_(Json::object(), "two_profiles"), env_(fake_.env()), server_(fake_.home(), "local") {
    for (const auto& [k, v] : server_.dashboard_env()) env_.env().set(k, v);
    client_ = std::make_shared<ProfileApiClient>(
        core::default_blocking_pool(), profile_api_target(api::read_profile_api_variables(core::process_env())));
    client_->request_timeout = 1000ms;
  }
  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  ft::PlatformServer server_;
  std::shared_ptr<ProfileApiClient> client_;
};

TEST_F(ProfileApi, CreateListDeleteAndConflicts) {
  ASSERT_TRUE(client_->has_profile_api());
  ProfileAdmin& admin = *client_;
  auto created = test::run_sync(admin.create_profile_via_api({"delta", std::nullopt}));
  ASSERT_TRUE(created) << created.error().message;
  auto listed = test::run_sync(admin.list_profiles_via_api());
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_NE(std::find_if(listed->begin(), listed->end(), [](const auto& p) { return p.name == "delta"; }),
            listed->end());

  auto again = test::run_sync(admin.create_profile_via_api({"delta", std::nullopt}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Tovrin profile API 409 Conflict: Profile 'delta' already exists");
  EXPECT_TRUE(again.error().definitive);
  EXPECT_EQ(http::common_error_statuses.status(map_profile_api_error(again.error().message).code), 409);

  auto request = ft::read_calls(fake_.home(), "http").front();
  EXPECT_EQ(request["details"]["body"], R"({"name":"delta","clone_from":null})");

  auto protected_delete = test::run_sync(admin.delete_profile_via_api("default"));
  ASSERT_FALSE(protected_delete);
  EXPECT_EQ(protected_delete.error().message,
            "Tovrin profile API 400 Bad Request: The default profile cannot be deleted");
  ASSERT_TRUE(test::run_sync(admin.delete_profile_via_api("delta")));
}

TEST_F(ProfileApi, ReplyTable) {
  struct Case {
    std::string name;
    Json rule;
    bool list;  // else create
    bool ok;
    std::string message;
    bool definitive;
  };
  const std::string big(1024 * 1024 + 1, 'x');
  const std::vector<Case> cases = {
      {"500 with text", http_rule("r", "POST", "/api/profiles", {{"status", 500}, {"body", "  boom \n"}}), false,
       false, "Tovrin profile API 500 Internal Server Error: boom", true},
      {"detail not text", http_rule("r", "POST", "/api/profiles", {{"status", 422}, {"body", R"( {"detail": [1]} )"}}),
       false, false, R"(Tovrin profile API 422 Unprocessable Entity: {"detail": [1]})", true},
      {"error member", http_rule("r", "POST", "/api/profiles", {{"status", 404}, {"body_json", {{"error", "gone"}}}}),
       false, false, "Tovrin profile API 404 Not Found: gone", true},
      {"empty 200 create", http_rule("r", "POST", "/api/profiles", {{"status", 200}, {"body", ""}}), false, true, "",
       true},
      {"invalid JSON 200", http_rule("r", "POST", "/api/profiles", {{"status", 200}, {"body", "{"}}), false, false,
       "Tovrin profile API returned invalid JSON: ", true},
      {"empty 200 list", http_rule("r", "GET", "/api/profiles", {{"status", 200}, {"body", ""}}), true, false,
       "Tovrin profile API inventory was invalid", true},
      {"list element repeats a member",
       http_rule("r", "GET", "/api/profiles", {{"status", 200}, {"body", R"({"profiles": [{"name": "a", "name": "b"}]})"}}),
       true, false, "Tovrin profile API inventory was invalid", true},
      {"list of three-element array",
       http_rule("r", "GET", "/api/profiles", {{"status", 200}, {"body", R"({"profiles": [["a", true, 1]]})"}}), true,
       false, "Tovrin profile API inventory was invalid", true},
      {"oversized", http_rule("r", "GET", "/api/profiles", {{"status", 200}, {"body", big}}), true, false,
       "Tovrin profile API 200 OK response failed: response body is larger than 1048576 bytes", true},
      {"slow", http_rule("r", "POST", "/api/profiles", {{"head_delay", 3}, {"status", 200}, {"body", ""}}), false,
       false, "Tovrin profile API is unreachable at " + server_.url() + "/api/profiles: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ft::set_rules(fake_.home(), Json::array({c.rule}));
    if (c.list) {
      auto r = test::run_sync(client_->list_profiles_via_api());
      ASSERT_EQ(r.has_value(), c.ok);
      if (!r) {
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
        EXPECT_EQ(r.error().definitive, c.definitive);
      }
    } else {
      auto r = test::run_sync(client_->create_profile_via_api({"zeta", std::nullopt}));
      ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
      if (!r) {
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
        EXPECT_EQ(r.error().definitive, c.definitive);
      }
    }
  }

  ft::set_rules(fake_.home(),
                Json::array({http_rule("mixed", "GET", "/api/profiles",
                                       {{"status", 200},
                                        {"body", R"({"profiles": [{"name": "alpha", "x": 1}, ["beta", true], ["gamma"]]})"}})}));
  auto mixed = test::run_sync(client_->list_profiles_via_api());
  ASSERT_TRUE(mixed) << mixed.error().message;
  EXPECT_EQ(*mixed, (std::vector<TovrinProfile>{{"alpha", false}, {"beta", true}, {"gamma", false}}));
}

TEST_F(ProfileApi, CommandLineAgainstTheStandIn) {
  ProfileAdmin& admin = *client_;
  auto created = test::run_sync(admin.create_profile_via_cli({"gamma", "alpha"}));
  ASSERT_TRUE(created) << created.error().message;
  auto listed = test::run_sync(admin.list_profiles_via_cli());
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_FALSE(listed->empty());
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end(), [](auto& a, auto& b) { return a.name < b.name; }));
  EXPECT_NE(std::find(listed->begin(), listed->end(), TovrinProfile{"gamma", false}), listed->end());
  EXPECT_NE(std::find(listed->begin(), listed->end(), TovrinProfile{"default", true}), listed->end());

  auto exists = test::run_sync(admin.create_profile_via_cli({"gamma", std::nullopt}));
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().message.starts_with(client_->cli + " profile create gamma exited 1: "))
      << exists.error().message;
  EXPECT_EQ(http::common_error_statuses.status(map_profile_api_error(exists.error().message).code), 409) << exists.error().message;

  ASSERT_TRUE(test::run_sync(admin.delete_profile_via_cli("gamma")));
  auto cli_call = ft::read_calls(fake_.home(), "cli", "call").back();
  EXPECT_EQ(cli_call["argv"].back(), "--yes");
  // The child got no secret of the service and an empty standard input.
  EXPECT_FALSE(cli_call["env"].contains("OMBREL_SESSION_SECRET"));
  EXPECT_NE(cli_call["stdin"]["kind"], "tty");
}

}  // namespace
}  // namespace ombrel::tovrin
