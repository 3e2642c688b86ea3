// The agent list and rediscovery over the stand-in's "agents" preset.

#include "agents/agent_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/agents_fixture.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scoped_file_system.hpp"

namespace ombrel::agents {
namespace {

using testing::AgentsServer;
using testing::Json;

constexpr std::string_view kAlphaPng = "data:image/png;base64,";

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

records::AgentStatus stored_agent(std::string id, std::string name) {
  records::AgentStatus a;
  a.id = id;
  a.name = std::move(name);
  return a;
}

std::size_t loaded_activities(const store::AppStore& app, std::string_view id) {
  std::size_t n = 0;
  for (const auto& a : app.activities) n += a.agent_id == id && a.message == "Loaded Tovrin agent: " + std::string(id);
  return n;
}

TEST(AgentList, FirstListingOfThePreset) {
  AgentsServer s;
  const Json list = s.ok("GET", "/api/agents");
  // Ordered by the lower-cased name: kivo is "Tovrin", the non-UTF-8
  // folder is the agent "unknown"; main, kivo's folder and the plain file
  // are no profile agents.
  EXPECT_EQ(testing::ids_of(list),
            (std::vector<std::string>{"alpha", "bare", "Beta", "linked", "nomodel", "kivo", "unknown"}));

  struct Row {
    const char* id;
    Json fields;  // expected members of the record
  } rows[] = {
      {"alpha",
       {{"name", "alpha"},
        {"state", "online"},
        {"model", "alpha-model"},
        {"provider", "alpha-provider"},
        {"model_fallbacks", Json::array({{{"provider", "backup"}, {"model", "backup-model"}}})},
        {"capabilities", {"web", "terminal"}},
        {"role", "Alpha"},
        {"bio", "You are **Alpha**, a research helper."},
        {"group_id", nullptr}}},
      {"Beta", {{"role", "Beta"}, {"model", "beta-model"}, {"avatar", "listed-beta"}, {"capabilities", {"chat"}}}},
      {"bare",
       {{"role", "bare"},
        {"bio", "Tovrin Agent"},
        {"model", "unknown"},
        {"provider", "unknown"},
        {"capabilities", {"chat"}},
        {"model_fallbacks", Json::array()},
        {"avatar", nullptr},
        {"metadata", nullptr},
        {"state", "online"}}},
      {"nomodel", {{"model", nullptr}, {"provider", nullptr}, {"capabilities", {"chat", "web"}}, {"avatar", nullptr}}},
      {"linked", {{"role", "linked"}, {"state", "online"}}},
      {"unknown", {{"role", "unknown"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const Json* agent = testing::find_id(list, row.id);
    ASSERT_NE(agent, nullptr);
    for (const auto& [key, value] : row.fields.items()) EXPECT_EQ(agent->at(key), value) << key;
  }
  const Json& alpha = *testing::find_id(list, "alpha");
  EXPECT_TRUE(alpha.at("avatar").get<std::string>().starts_with(kAlphaPng)) << "the file beats agent_avatars.json";
  EXPECT_EQ(alpha.at("metadata").at("soul_md").at("filename"), "SOUL.md");

  // The first population was saved.
  const Json file = Json::parse(read_text_file(s.data_dir + "/store.json"));
  EXPECT_TRUE(file.at("agents").contains("Beta"));
}

TEST(AgentList, ListingScansOnlyAFreshTableAndDiscoverAlwaysDoes) {
  AgentsServer s;
  s.app().agents["kivo"] = stored_agent("kivo", "Tovrin");
  s.app().agents["alpha"] = stored_agent("alpha", "alpha");
  EXPECT_EQ(testing::ids_of(s.ok("GET", "/api/agents")), (std::vector<std::string>{"alpha", "kivo"}));
  EXPECT_EQ(loaded_activities(s.app(), "alpha"), 0u);

  EXPECT_EQ(s.ok("POST", "/api/agents/discover").size(), 7u);
  s.ok("POST", "/api/agents/discover");
  EXPECT_EQ(loaded_activities(s.app(), "alpha"), 2u);
  EXPECT_EQ(loaded_activities(s.app(), "Beta"), 2u);
}

TEST(AgentList, ScanKeepsWhatTheServiceOwnsAndAvatarsFollowTheirOrder) {
  AgentsServer s;
  auto alpha = stored_agent("alpha", "Renamed");
  alpha.avatar = "stored-alpha";
  alpha.role = "old role";
  alpha.message_count = 5;
  alpha.group_id = "g1";
  auto beta = stored_agent("Beta", "Beta");
  beta.avatar = "stored-beta";
  s.app().agents["alpha"] = alpha;
  s.app().agents["Beta"] = beta;
  // An avatar file for kivo reaches the reply only: kivo is not rescanned.
  std::filesystem::copy_file(s.data_dir + "/agent-avatars/alpha.png", s.data_dir + "/agent-avatars/kivo.png");

  const Json list = s.ok("POST", "/api/agents/discover");
  const Json& a = *testing::find_id(list, "alpha");
  EXPECT_EQ(a.at("name"), "Renamed");
  EXPECT_EQ(a.at("role"), "Alpha");
  EXPECT_EQ(a.at("message_count"), 5);
  EXPECT_EQ(a.at("group_id"), "g1");
  EXPECT_TRUE(a.at("avatar").get<std::string>().starts_with(kAlphaPng));
  EXPECT_EQ(testing::find_id(list, "Beta")->at("avatar"), "stored-beta") << "a stored avatar beats agent_avatars.json";
  EXPECT_TRUE(testing::find_id(list, "kivo")->at("avatar").get<std::string>().starts_with(kAlphaPng));

  EXPECT_TRUE(s.app().agents.at("alpha").avatar->starts_with(kAlphaPng)) << "the scan stores the file's avatar";
  EXPECT_EQ(s.app().agents.at("Beta").avatar, "stored-beta");
  EXPECT_EQ(s.app().agents.at("kivo").avatar, std::nullopt) << "the reply's avatar is not stored";
}

TEST(AgentList, AFailedSaveAnswers500AndTheNextSaveWritesTheScan) {
  AgentsServer s;
  test::FaultyFileSystem faulty;
  faulty.add({test::FsOp::rename, 1, EIO});
  {
    test::ScopedFileSystem seam(faulty);
    auto r = s.call("GET", "/api/agents");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(Json::parse(r.body).at("error").get<std::string>().starts_with("Failed to replace store")) << r.body;
  }
  EXPECT_TRUE(faulty.all_fired());
  EXPECT_TRUE(s.app().agents.contains("Beta")) << "the scan stays in memory";
  s.ok("POST", "/api/agents/discover");
  EXPECT_TRUE(Json::parse(read_text_file(s.data_dir + "/store.json")).at("agents").contains("Beta"));
}

TEST(AgentList, SortsByFullLowerCaseNameThenIdBytes) {
  AgentList agents = {stored_agent("b", "Same"), stored_agent("zeta", "zeta"), stored_agent("a", "same"),
                      stored_agent("B", "SAME"), stored_agent("umlaut", "\xC3\x84rger"),
                      stored_agent("sigma", "\xCE\xA3IGMA")};
  std::vector<std::string> ids;
  for (const auto& a : sorted_agent_list(agents, "/nonexistent")) ids.push_back(a.id);
  // Ä lowers to ä (0xC3 0xA4) and Σ to σ, both after every ASCII letter.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b", "zeta", "umlaut", "sigma"}));
}

}  // namespace
}  // namespace ombrel::agents
