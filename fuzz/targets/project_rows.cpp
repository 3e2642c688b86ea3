// The projects reply's rows built from the gateway's three raw answers: the
// input's first line is the project list answer, the second the project
// tree, the rest an object of sessions answers by raw project id (each
// line must be JSON, or the input is skipped). Beyond "no crash" it checks
// that
// - a refusal is malformed or oversized;
// - the rows stay within every bound (projects, repositories, lanes,
//   previews, counts, 160-character labels of valid UTF-8);
// - every id shown is the plain id as sent (short, of plain characters,
//   not path-like) or its prefix and 16 hexadecimal digits;
// - a project's previews are latest first, undated last;
// - a credential written into a project's name never comes out;
// - the rows written by their codec read back the same.

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "projects/rows.hpp"

namespace {

using namespace ombrel;
using Json = nlohmann::json;

void check_id(std::string_view id, std::string_view prefix) {
  const std::string hashed_prefix = std::string(prefix) + "_";
  if (id.size() == hashed_prefix.size() + 16 && id.starts_with(hashed_prefix) &&
      id.substr(hashed_prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos) {
    return;
  }
  FUZZ_CHECK(!id.empty() && id.size() <= projects::kMaxKeptIdBytes);
  FUZZ_CHECK(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.:_") ==
             std::string_view::npos);
  FUZZ_CHECK(id.find("/.") == std::string_view::npos && !(id.size() > 1 && id[1] == ':'));
}

void check_label(std::string_view label) {
  FUZZ_CHECK(core::is_valid_utf8(label) && core::count_scalars(label) <= projects::kMaxDisplayChars);
}

void check_previews(const std::vector<records::SessionPreview>& previews, bool sorted) {
  FUZZ_CHECK(previews.size() <= records::kMaxSessionPreviewsPerLane);
  for (std::size_t i = 0; i < previews.size(); ++i) {
    check_id(previews[i].id, "session");
    check_label(previews[i].title);
    if (!sorted || i == 0) continue;
    const auto& before = previews[i - 1].last_active;
    const auto& now = previews[i].last_active;
    FUZZ_CHECK(!now || (before && *before >= *now));
  }
}

void check_row(const records::ProjectSummary& row) {
  FUZZ_CHECK(row.gateway_id == "gw" && row.profile_name == "default");
  check_id(row.id, "project");
  check_label(row.label);
  FUZZ_CHECK(row.session_count <= projects::kMaxShownSessionCount);
  check_previews(row.session_preview, true);
  FUZZ_CHECK(row.repositories.size() <= records::kMaxRepositoriesPerProject);
  for (const auto& repo : row.repositories) {
    check_id(repo.id, "repo");
    check_label(repo.label);
    FUZZ_CHECK(repo.session_count <= projects::kMaxShownSessionCount);
    FUZZ_CHECK(repo.lanes.size() <= records::kMaxLanesPerRepository);
    for (const auto& lane : repo.lanes) {
      check_id(lane.id, "lane");
      check_label(lane.label);
      check_previews(lane.session_preview, false);
    }
  }
}

std::expected<projects::ProjectRows, projects::ProjectsFailure> build(const Json& list, const Json& tree,
                                                                    const std::map<std::string, Json>& sessions) {
  return projects::build_project_rows(list, tree, sessions, "gw", "default");
}

void check_planted(Json list, const Json& tree, const std::map<std::string, Json>& sessions, std::string_view input) {
  if (!list.is_object() || !list.contains("projects") || !list["projects"].is_array()) return;
  const std::string secret = fuzz::planted_token(input);
  for (Json& entry : list["projects"]) {
    if (entry.is_object() && entry.contains("name") && entry["name"].is_string()) {
      entry["name"] = "password=" + secret;
    }
  }
  const auto rows = build(list, tree, sessions);
  if (!rows) return;
  for (const auto& row : rows->rows) FUZZ_CHECK(row.label.find(secret) == std::string::npos);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const auto [list_text, after] = fuzz::split_first_line(fuzz::as_text(data, size));
  const auto [tree_text, sessions_text] = fuzz::split_first_line(after);
  auto list = json::parse(list_text);
  auto tree = json::parse(tree_text);
  if (!list || !tree) return 0;
  std::map<std::string, Json> sessions;
  if (!sessions_text.empty()) {
    auto parsed = json::parse(sessions_text);
    if (!parsed) return 0;
    if (parsed->is_object()) {
      for (auto& [id, answer] : parsed->items()) sessions.emplace(id, answer);
    }
  }

  const auto rows = build(*list, *tree, sessions);
  if (!rows) {
    FUZZ_CHECK(rows.error() == projects::ProjectsFailure::malformed ||
               rows.error() == projects::ProjectsFailure::oversized);
    return 0;
  }
  FUZZ_CHECK(rows->rows.size() <= records::kMaxProjects);
  for (const auto& row : rows->rows) {
    check_row(row);
    const std::string written = json::to_text(row);
    const auto again = json::from_text<records::ProjectSummary>(written);
    FUZZ_CHECK(again.has_value() && json::to_text(*again) == written);
  }
  check_planted(*list, *tree, sessions, fuzz::as_text(data, size));
  return 0;
}
