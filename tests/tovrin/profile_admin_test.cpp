#include "store/app_store.hpp"
#include "tovrin/agents/profile_admin.hpp"

#include "api/settings/tovrin_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <sys/stat.h>

#include "support/layout.hpp"
#include "support/async.hpp"
#include "support/server_launcher.hpp"
#include "support/temp_dir.hpp"
#include "http/error_status.hpp"

namespace ombrel::tovrin {
namespace {

using namespace std::chrono_literals;

TEST(ProfileAdmin, ProfileIdTable) {
  const std::string max(64, 'a');
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {" Research-Bot ", "research-bot"}, {"a_b-1", "a_b-1"}, {"0", "0"}, {max, max}, {"KIVO", "kivo"}}) {
    auto id = validate_profile_id(in);
    ASSERT_TRUE(id) << in;
    EXPECT_EQ(*id, out);
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "  ", "-a", "_a", max + "a", "a b", "a.b", "\u00e9t\u00e9", "Bad Name"}) {
    auto id = validate_profile_id(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().message, "Profile id must be 1-64 lowercase letters, digits, hyphens, or underscores");
    EXPECT_TRUE(id.error().definitive);
  }
}

TEST(ProfileAdmin, ErrorStatusTable) {
  struct Case {
    std::string message;
    std::uint16_t status;
  };
  for (const auto& c : std::vector<Case>{
           {std::string(kProfileIdMessage), 400},
           {"Profile 'kivo' cannot be deleted because default/Kivo is protected", 400},
           {"Tovrin profile API 409 Conflict: Profile alpha already exists", 409},
           {"tovrin profile create alpha exited 1: Error: profile already exists", 409},
           {"must be 1-64 and 409", 400},
           {"Tovrin profile API 500 Internal Server Error: boom", 502},
           {"tovrin profile list timed out after 15 seconds", 502},
       }) {
    auto e = map_profile_api_error(c.message);
    EXPECT_EQ(http::common_error_statuses.status(e.code), c.status) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(ProfileAdmin, ClientFromEnvironment) {
  test::LayoutEnv env;
  auto none = std::make_shared<ProfileApiClient>(
      core::default_blocking_pool(), profile_api_target(api::read_profile_api_variables(test::lookup_of(env))));
  EXPECT_FALSE(none->has_profile_api());
  EXPECT_EQ(none->cli, "tovrin");
  auto r = test::run_sync(none->list_profiles_via_api());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Tovrin profile API is not configured");
  EXPECT_FALSE(r.error().definitive);

  env = {{"TOVRIN_PROFILE_API_URL", " /// "},
         {"TOVRIN_DASHBOARD_URL", " http://h:1/x// "},
         {"OMBREL_TOVRIN_DASHBOARD_URL", "http://other"},
         {"TOVRIN_CLI", " /opt/t "}};
  auto some = std::make_shared<ProfileApiClient>(
      core::default_blocking_pool(), profile_api_target(api::read_profile_api_variables(test::lookup_of(env))));
  EXPECT_EQ(some->base_url, "http://h:1/x");
  EXPECT_EQ(some->cli, " /opt/t ");
  env["TOVRIN_CLI"] = "  ";
  EXPECT_EQ(profile_api_target(api::read_profile_api_variables(test::lookup_of(env))).cli, "tovrin");
}

TEST(ProfileAdmin, ClosedPortIsNotDefinitive) {
  ProfileApiClient client(core::default_blocking_pool());
  const auto port = test::free_loopback_port();
  client.base_url = "http://127.0.0.1:" + std::to_string(port);
  auto r = test::run_sync(client.create_profile_via_api({"alpha", std::nullopt}));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().definitive);
  EXPECT_TRUE(r.error().message.starts_with("Tovrin profile API is unreachable at " + *client.base_url +
                                            "/api/profiles: "))
      << r.error().message;
}

TEST(ProfileAdmin, ListOutputTable) {
  const std::string diamond = "\u25c6";
  struct Case {
    std::string output;
    std::vector<TovrinProfile> profiles;
  };
  const std::vector<Case> cases = {
      {"Profile   Model\n" + diamond + " default  x\nalpha  y", {{"default", true}, {"alpha", false}}},
      {diamond + diamond + "  Beta\tz\n\n---\n  profile\n", {{"beta", false}}},
      {"Profiles:\nbad.name here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_profile_list_output(c.output), c.profiles) << c.output;
}

class FakeProfileCli : public ::testing::Test {
 protected:
  void install(const std::string& body) {
    auto path = bin_.write("tovrin-fake", "#!/bin/sh\necho \"$*\" >> '" + bin_.str() + "/calls'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    client_.cli = path.string();
    // Generous for a script that answers on a busy machine; a hang meets it.
    client_.cli_deadline = 10s;
  }
  std::string calls() {
    std::ifstream in(bin_.path() / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test::TempDir bin_;
  ProfileApiClient client_{core::default_blocking_pool()};
};

TEST_F(FakeProfileCli, CommandLineTable) {
  const std::string diamond = "\u25c6";
  struct Case {
    std::string name;
    std::string script;
    bool list_ok;
    std::vector<TovrinProfile> profiles;
    std::string error;  // {} stands for the label's executable
  };
  const std::vector<Case> cases = {
      {"header and diamond", "printf 'Profile\\n" + diamond + " default\\nalpha\\nalpha\\n'", true,
       {{"alpha", false}, {"default", true}}, ""},
      {"duplicates sorted", "printf 'zeta\\nbeta\\nzeta\\n'", true, {{"beta", false}, {"zeta", false}}, ""},
      {"nothing parseable", "echo 'Profile'", false, {}, "tovrin profile list returned no parseable profiles"},
      {"exit 1 with stderr", "echo out; echo ' broken ' >&2; exit 1", false, {}, "{} profile list exited 1: broken"},
      {"exit 3 without stderr", "echo ' only out '; exit 3", false, {}, "{} profile list exited 3: only out"},
      {"killed by a signal", "kill -9 $$", false, {}, "{} profile list exited -1: "},
      {"hangs", "sleep 30", false, {}, "{} profile list timed out after 15 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.script);
    if (c.name == "hangs") client_.cli_deadline = 300ms;
    auto r = test::run_sync(client_.list_profiles_via_cli());
    ASSERT_EQ(r.has_value(), c.list_ok) << (r ? "" : r.error().message);
    if (r) {
      EXPECT_EQ(*r, c.profiles);
    } else {
      std::string expected = c.error;
      if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, client_.cli);
      EXPECT_EQ(r.error().message, expected);
      EXPECT_TRUE(r.error().definitive);
    }
  }
}

TEST_F(FakeProfileCli, CreateAndDeleteArguments) {
  install("exit 0");
  ASSERT_TRUE(test::run_sync(client_.create_profile_via_cli({"alpha", std::nullopt})));
  ASSERT_TRUE(test::run_sync(client_.create_profile_via_cli({"beta", "alpha"})));
  ASSERT_TRUE(test::run_sync(client_.delete_profile_via_cli("beta")));
  EXPECT_EQ(calls(), "profile create alpha\nprofile create beta --clone-from alpha\nprofile delete beta --yes\n");

  client_.cli = bin_.str() + "/missing";
  auto r = test::run_sync(client_.delete_profile_via_cli("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "failed to start " + client_.cli + " profile delete x --yes: No such file or directory (os error 2)");
}

TEST(ProfileAdmin, SyncTable) {
  store::AppStore store;
  for (const char* id : {"kivo", "alpha", "gamma"}) {
    records::AgentStatus a;
    a.id = id;
    a.name = std::string(id) + " name";
    store.agents[id] = a;
  }
  records::AgentGroup g;
  g.id = "g";
  g.agent_ids = {"gamma", "alpha", "gamma", "kivo"};
  store.groups["g"] = g;

  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
  sync_agents_with_profiles(store, {{"default", true}, {"alpha", false}, {"beta", false}, {"main", true}}, {"alpha"},
                            clock);
  EXPECT_EQ(store.agents.size(), 3u);
  EXPECT_EQ(store.agents.at("kivo").name, "kivo name");
  EXPECT_EQ(store.agents.at("alpha").name, "alpha name");
  const auto& beta = store.agents.at("beta");
  EXPECT_EQ(beta.name, "beta");
  EXPECT_EQ(beta.state, records::AgentState::idle);
  EXPECT_EQ(beta.role, "assistant");
  EXPECT_EQ(core::format_rfc3339(beta.last_seen), "2027-01-15T08:00:00Z");
  EXPECT_EQ(beta.model, std::nullopt);
  EXPECT_TRUE(beta.capabilities.empty());
  EXPECT_FALSE(store.agents.contains("gamma"));
  EXPECT_FALSE(store.agents.contains("main"));
  EXPECT_EQ(store.groups["g"].agent_ids, (std::vector<std::string>{"alpha", "kivo"}));
}

// The inventory lists folder names lower-cased: the folder's spelling is the
// one agent, and "main" is never a profile agent (a folder "Main" is one).
TEST(ProfileAdmin, SyncMatchesFoldersWithoutRegardToCase) {
  store::AppStore store;
  for (const char* id : {"kivo", "Beta", "beta", "Main"}) {
    records::AgentStatus a;
    a.id = id;
    a.name = std::string(id) + " name";
    store.agents[id] = a;
  }
  records::AgentGroup g;
  g.id = "g";
  g.agent_ids = {"beta", "Beta"};
  store.groups["g"] = g;

  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& [id, agent] : store.agents) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  };
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
  sync_agents_with_profiles(store, {{"beta", false}, {"default", true}, {"gamma", false}, {"main", false}},
                            {"Beta", "Main"}, clock);
  EXPECT_EQ(ids(), (std::vector<std::string>{"Beta", "Main", "gamma", "kivo"}));
  EXPECT_EQ(store.agents.at("Beta").name, "Beta name");
  EXPECT_EQ(store.groups["g"].agent_ids, (std::vector<std::string>{"Beta"}));

  sync_agents_with_profiles(store, {{"main", false}}, {}, clock);
  EXPECT_EQ(ids(), (std::vector<std::string>{"kivo"}));
}

TEST(ProfileAdmin, StatusReasons) {
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(409), "409 Conflict");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace ombrel::tovrin
