#include "projects/rows.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>

#include "core/crypto/crypto.hpp"

namespace ombrel::projects {
namespace {

using Json = nlohmann::json;

std::string hashed(std::string_view prefix, std::string_view text) {
  return std::string(prefix) + "_" + core::sha256_hex(text).substr(0, 16);
}

Json group(std::string id, Json extra = Json::object()) {
  Json g = {{"id", std::move(id)}};
  g.update(extra);
  return g;
}

Json repo(std::string id, Json groups) { return {{"id", std::move(id)}, {"groups", std::move(groups)}}; }

Json project(std::string id, Json repos = Json::array(), Json extra = Json::object()) {
  Json p = {{"id", std::move(id)}, {"repos", std::move(repos)}};
  p.update(extra);
  return p;
}

Json answer(Json projects) { return {{"projects", std::move(projects)}}; }

ProjectRows built(const Json& list, const Json& tree, const std::map<std::string, Json>& sessions = {}) {
  auto rows = build_project_rows(list, tree, sessions, "gw", "p");
  if (!rows) throw std::runtime_error("build failed: " + std::to_string(static_cast<int>(rows.error())));
  return *rows;
}

TEST(ProjectRows, DisplayIdsAreKeptOnlyWhenPlainAndSafe) {
  const std::string long_id(192, 'a');
  const struct {
    Json value;
    std::string shown;
  } cases[] = {
      {"proj-1", "proj-1"},
      {"a.b:c_d", "a.b:c_d"},
      {"  proj-1 ", "proj-1"},
      {long_id, long_id},
      {"/", "project_8a5edab282632443"},
      {"~/x", hashed("project", "~/x")},
      {"C:x", hashed("project", "C:x")},
      {"a/.b", hashed("project", "a/.b")},
      {"a\\b", hashed("project", "a\\b")},
      {long_id + "a", hashed("project", long_id + "a")},
      {"a b", hashed("project", "a b")},
      {"\xC3\xA9", hashed("project", "\xC3\xA9")},
      {"ghp_A1b2C3d4E5f6G7h8I9j0", hashed("project", "ghp_A1b2C3d4E5f6G7h8I9j0")},
      {5, "project_e3b0c44298fc1c14"},
  };
  for (const auto& c : cases) EXPECT_EQ(opaque_display_id(&c.value, "project"), c.shown) << c.value.dump();
  EXPECT_EQ(opaque_display_id(nullptr, "lane"), "lane_e3b0c44298fc1c14");
}

TEST(ProjectRows, LabelsFallBackTrimRedactAndCut) {
  const Json tree = answer(Json::array({project(
      "raw-id", Json::array({repo("r", Json::array({group("g"), group("h", {{"label", "  "}})}))}),
      {{"previewSessions", Json::array({{{"id", "s1"}}, {{"id", "s2"}, {"name", "named"}},
                                        {{"id", "s3"}, {"title", "ghp_A1b2C3d4E5f6G7h8I9j0"}}})}})}));
  const auto rows = built(answer(Json::array()), tree).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, "raw-id");
  EXPECT_EQ(rows[0].repositories[0].label, "Repository");
  EXPECT_EQ(rows[0].repositories[0].lanes[0].label, "Lane");
  EXPECT_EQ(rows[0].repositories[0].lanes[1].label, "Lane");
  ASSERT_EQ(rows[0].session_preview.size(), 3u);
  EXPECT_EQ(rows[0].session_preview[0].title, "Untitled session");
  EXPECT_EQ(rows[0].session_preview[1].title, "named");
  EXPECT_EQ(rows[0].session_preview[2].title, "[REDACTED]");

  const Json wide = std::string(200, 'x') + "\xC3\xA9";
  EXPECT_EQ(redact_display_snippet(&wide, "f"), std::string(160, 'x'));
  std::string e;
  for (int i = 0; i < 170; ++i) e += "\xC3\xA9";
  const Json scalars = e;
  EXPECT_EQ(redact_display_snippet(&scalars, "f"), e.substr(0, 320));  // 160 scalar values
  const Json blank = " \t ";
  EXPECT_EQ(redact_display_snippet(&blank, "fallback"), "fallback");
}

TEST(ProjectRows, ListNameWinsOverTreeLabelAndActiveIsExact) {
  const Json list = {{"projects", Json::array({{{"id", "a"}, {"name", " Listed "}}})}, {"active_id", "b"}};
  const Json tree = {{"projects", Json::array({project("a", Json::array(), {{"label", "Tree A"}}),
                                               project("b", Json::array(), {{"label", "Tree B"}})})},
                     {"active_id", "a"}};
  const auto rows = built(list, tree).rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label, "Listed");
  EXPECT_EQ(rows[1].label, "Tree B");
  EXPECT_FALSE(rows[0].active);
  EXPECT_TRUE(rows[1].active);
  EXPECT_EQ(rows[0].gateway_id, "gw");
  EXPECT_EQ(rows[0].profile_name, "p");

  // The list's active id wins over the tree's even when it matches no project.
  const Json nobody = {{"projects", Json::array()}, {"active_id", "zzz"}};
  for (const auto& row : built(nobody, tree).rows) EXPECT_FALSE(row.active) << row.id;
  const Json no_list_active = {{"projects", Json::array()}};
  EXPECT_TRUE(built(no_list_active, tree).rows[0].active);
}

TEST(ProjectRows, SessionTimes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    Json session;
    std::optional<std::uint64_t> last_active;
  } cases[] = {
      {{{"id", "s"}, {"last_active", -1}}, std::nullopt},
      {{{"id", "s"}, {"last_active", "x"}}, std::nullopt},
      {{{"id", "s"}, {"last_active", 12.9}}, 12},
      {{{"id", "s"}, {"started_at", 42}}, 42},
      {{{"id", "s"}, {"last_active", nullptr}, {"started_at", 42}}, std::nullopt},
      {{{"id", "s"}, {"last_active", 1e30}}, kMax},
  };
  for (const auto& c : cases) {
    auto row = session_preview_row(c.session);
    ASSERT_TRUE(row) << c.session.dump();
    EXPECT_EQ(row->last_active, c.last_active) << c.session.dump();
  }
  EXPECT_FALSE(session_preview_row(Json{{"id", "  "}}));
  EXPECT_FALSE(session_preview_row(Json{{"id", 3}}));
  EXPECT_FALSE(session_preview_row(Json::array()));
}

TEST(ProjectRows, ProjectPreviewIsLatestFirstUndatedLast) {
  auto session = [](std::string id, Json last) { return Json{{"id", std::move(id)}, {"last_active", std::move(last)}}; };
  const Json sessions_project = {
      {"repos", Json::array({{{"id", "r"},
                              {"groups", Json::array({{{"id", "g"},
                                                       {"sessions", Json::array({session("five", 5),
                                                                                 session("none", nullptr)})}},
                                                      {{"id", "h"},
                                                       {"sessions", Json::array({session("nine", 9),
                                                                                 session("seven", 7)})}}})}}})}};
  const auto preview = project_session_preview(project("p"), &sessions_project);
  ASSERT_EQ(preview.size(), 3u);
  EXPECT_EQ(preview[0].id, "nine");
  EXPECT_EQ(preview[1].id, "seven");
  EXPECT_EQ(preview[2].id, "five");

  // Without lane sessions the tree's previews are used; undated ones keep their order.
  const Json tree_project = project("p", Json::array(),
                                    {{"previewSessions", Json::array({{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}},
                                                                      {{"id", "d"}}})}});
  const Json empty_sessions = {{"repos", Json::array()}};
  const auto undated = project_session_preview(tree_project, &empty_sessions);
  ASSERT_EQ(undated.size(), 3u);
  EXPECT_EQ(undated[0].id, "a");
  EXPECT_EQ(undated[2].id, "c");
}

TEST(ProjectRows, BoundsAndTruncation) {
  Json many = Json::array();
  for (int i = 0; i < 25; ++i) many.push_back(project("p" + std::to_string(i)));
  auto rows = built(answer(Json::array()), answer(many));
  EXPECT_EQ(rows.rows.size(), 24u);
  EXPECT_TRUE(rows.truncated);

  for (int groups : {16, 17}) {
    Json lanes = Json::array();
    for (int i = 0; i < groups; ++i) lanes.push_back(group("g" + std::to_string(i)));
    auto one = built(answer(Json::array()), answer(Json::array({project("p", Json::array({repo("r", lanes)}))})));
    EXPECT_EQ(one.rows[0].repositories[0].lanes.size(), 16u) << groups;
    EXPECT_EQ(one.truncated, groups == 17) << groups;
  }
  Json repos = Json::array();
  for (int i = 0; i < 13; ++i) repos.push_back(repo("r" + std::to_string(i), Json::array()));
  auto thirteen = built(answer(Json::array()), answer(Json::array({project("p", repos)})));
  EXPECT_EQ(thirteen.rows[0].repositories.size(), 12u);
  EXPECT_TRUE(thirteen.truncated);
}

TEST(ProjectRows, LaneCountsAndPreviewsComeFromTheSessionsAnswer) {
  const Json tree = answer(Json::array({project(
      "p", Json::array({repo("r", Json::array({group("big", {{"sessionCount", 5'000'000}, {"isMain", true}}),
                                               group("listed", {{"sessionCount", 5'000'000}, {"isKanban", "yes"}})}))}),
      {{"sessionCount", 77}})}));
  const Json sessions_project = {
      {"sessionCount", 4},
      {"repos", Json::array({{{"id", "r"},
                              {"groups", Json::array({{{"id", "listed"},
                                                       {"sessions", Json::array({{{"id", ""}}, {{"id", "s1"}},
                                                                                 {{"id", "s2"}}, {{"id", "s3"}}})}}})}}})}};
  const auto rows = built(answer(Json::array()), tree, {{"p", {{"project", sessions_project}}}}).rows;
  const auto& lanes = rows[0].repositories[0].lanes;
  EXPECT_EQ(lanes[0].session_count, 1'000'000u);
  EXPECT_TRUE(lanes[0].is_main);
  EXPECT_TRUE(lanes[0].session_preview.empty());
  EXPECT_EQ(lanes[1].session_count, 4u);
  EXPECT_FALSE(lanes[1].is_kanban);
  ASSERT_EQ(lanes[1].session_preview.size(), 2u);  // the first three entries, the invalid one dropped
  EXPECT_EQ(lanes[1].session_preview[0].id, "s1");
  EXPECT_EQ(rows[0].session_count, 4u);  // the sessions answer's count, not the tree's

  const auto without = built(answer(Json::array()), tree, {{"p", {{"project", nullptr}}}}).rows;
  EXPECT_EQ(without[0].session_count, 77u);
}

TEST(ProjectRows, FailuresOfTheAnswers) {
  const Json ok_tree = answer(Json::array({project("p", Json::array({repo("r", Json::array({group("g")}))}))}));
  const Json empty_list = answer(Json::array());
  auto big = [](std::size_t n, const Json& entry) { return Json(std::vector<Json>(n, entry)); };
  auto tree_with = [](Json p) { return answer(Json::array({std::move(p)})); };
  const struct {
    const char* what;
    Json list;
    Json tree;
    ProjectsFailure kind;
  } cases[] = {
      {"list not an object", Json::array(), ok_tree, ProjectsFailure::malformed},
      {"list without projects", Json::object(), ok_tree, ProjectsFailure::malformed},
      {"tree projects not an array", empty_list, {{"projects", "x"}}, ProjectsFailure::malformed},
      {"list of 257", answer(big(257, {{"id", "p"}, {"name", "n"}})), ok_tree, ProjectsFailure::oversized},
      {"tree of 257", empty_list, answer(big(257, project("p"))), ProjectsFailure::oversized},
      {"list entry not an object", answer(Json::array({1})), ok_tree, ProjectsFailure::malformed},
      {"list id empty", answer(Json::array({{{"id", ""}, {"name", "n"}}})), ok_tree, ProjectsFailure::malformed},
      {"list name missing", answer(Json::array({{{"id", "p"}}})), ok_tree, ProjectsFailure::malformed},
      {"tree project without id", empty_list, tree_with({{"repos", Json::array()}}), ProjectsFailure::malformed},
      {"list names a project the tree lacks", answer(Json::array({{{"id", "q"}, {"name", "n"}}})), ok_tree,
       ProjectsFailure::malformed},
      {"project without repos", empty_list, tree_with({{"id", "p"}}), ProjectsFailure::malformed},
      {"257 repos", empty_list, tree_with(project("p", big(257, repo("r", Json::array())))),
       ProjectsFailure::oversized},
      {"repo without id", empty_list, tree_with(project("p", Json::array({{{"groups", Json::array()}}}))),
       ProjectsFailure::malformed},
      {"repo without groups", empty_list, tree_with(project("p", Json::array({{{"id", "r"}}}))),
       ProjectsFailure::malformed},
      {"513 groups", empty_list, tree_with(project("p", Json::array({repo("r", big(513, group("g")))}))),
       ProjectsFailure::oversized},
      {"empty group", empty_list, tree_with(project("p", Json::array({repo("r", Json::array({Json::object()}))}))),
       ProjectsFailure::malformed},
      {"group id not a string", empty_list,
       tree_with(project("p", Json::array({repo("r", Json::array({{{"id", 1}}}))}))), ProjectsFailure::malformed},
  };
  for (const auto& c : cases) {
    auto rows = build_project_rows(c.list, c.tree, {}, "gw", "p");
    ASSERT_FALSE(rows) << c.what;
    EXPECT_EQ(rows.error(), c.kind) << c.what;
  }
}

}  // namespace
}  // namespace ombrel::projects
