#include "projects/rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/text/text.hpp"
#include "redaction/registry.hpp"

namespace ombrel::projects {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxPreviews = 3;

std::unexpected<ProjectsFailure> failed(ProjectsFailure kind) { return std::unexpected(kind); }

// The member `key` of an object; null when `value` is no object or lacks it.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const Json* array_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_array() ? m : nullptr;
}

const std::string* string_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

bool bool_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_boolean() && m->get<bool>();
}

// A count as an unsigned integer written as one (0 otherwise), shown at most
// as a million.
std::uint64_t shown_count(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  std::uint64_t n = 0;
  if (m && m->is_number_unsigned()) {
    n = m->get<std::uint64_t>();
  } else if (m && m->is_number_integer() && m->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(m->get<std::int64_t>());
  }
  return std::min(n, kMaxShownSessionCount);
}

bool looks_like_path(std::string_view t) {
  if (t.front() == '/') return true;
  if (t.size() == 1) return t.front() == '\\';
  return t.front() == '\\' || t.starts_with("~/") || t[1] == ':' || t.find("/.") != std::string_view::npos ||
         t.find('\\') != std::string_view::npos;
}

bool plain_id_chars(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

std::optional<std::uint64_t> time_value(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    return n < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
  }
  const double d = value->get<double>();
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

// A session that gives a row, with the time it sorts by; the row itself
// (its redacted title and display id) is made only for the few kept.
struct PreviewCandidate {
  const Json* session;
  std::optional<std::uint64_t> last_active;
};

bool gives_row(const Json& session) {
  const std::string* id = string_member(session, "id");
  return id && !core::trim(*id).empty();
}

std::optional<std::uint64_t> session_time(const Json& session) {
  const Json* active = member(session, "last_active");
  return time_value(active ? active : member(session, "started_at"));
}

void add_candidates(const Json& sessions, std::vector<PreviewCandidate>& out) {
  for (const Json& session : sessions) {
    if (gives_row(session)) out.push_back({&session, session_time(session)});
  }
}

// Every session of every lane of the sessions answer's project, in order.
std::vector<PreviewCandidate> lane_session_candidates(const Json& sessions_project) {
  std::vector<PreviewCandidate> out;
  const Json* repos = array_member(sessions_project, "repos");
  if (!repos) return out;
  for (const Json& repo : *repos) {
    const Json* groups = array_member(repo, "groups");
    if (!groups) continue;
    for (const Json& group : *groups) {
      if (const Json* sessions = array_member(group, "sessions")) add_candidates(*sessions, out);
    }
  }
  return out;
}

// The sessions array of one lane in the sessions answer's project, matched by
// the raw repository and group ids.
const Json* lane_sessions(const Json* sessions_project, const std::string& repo_id, const std::string& group_id) {
  if (!sessions_project) return nullptr;
  const Json* repos = array_member(*sessions_project, "repos");
  if (!repos) return nullptr;
  auto same_id = [](const std::string& id) {
    return [&id](const Json& entry) {
      const std::string* own = string_member(entry, "id");
      return entry.is_object() && own && *own == id;
    };
  };
  auto repo = std::find_if(repos->begin(), repos->end(), same_id(repo_id));
  if (repo == repos->end()) return nullptr;
  const Json* groups = array_member(*repo, "groups");
  if (!groups) return nullptr;
  auto group = std::find_if(groups->begin(), groups->end(), same_id(group_id));
  if (group == groups->end()) return nullptr;
  return array_member(*group, "sessions");
}

std::expected<LaneRow, ProjectsFailure> lane_row(const Json& group, const Json* sessions_project,
                                                 const std::string& repo_id) {
  const std::string* id = string_member(group, "id");
  if (!group.is_object() || group.empty() || !id) return failed(ProjectsFailure::malformed);
  LaneRow lane;
  lane.id = opaque_display_id(member(group, "id"), "lane");
  lane.label = redact_display_snippet(member(group, "label"), "Lane");
  lane.is_main = bool_member(group, "isMain");
  lane.is_home = bool_member(group, "isHome");
  lane.is_kanban = bool_member(group, "isKanban");
  const Json* sessions = lane_sessions(sessions_project, repo_id, *id);
  if (sessions) {
    lane.session_count = sessions->size();
    for (std::size_t i = 0; i < sessions->size() && i < kMaxPreviews; ++i) {
      if (auto row = session_preview_row((*sessions)[i])) lane.session_preview.push_back(std::move(*row));
    }
  } else {
    lane.session_count = shown_count(group, "sessionCount");
  }
  return lane;
}

std::expected<RepositoryRow, ProjectsFailure> repository_row(const Json& repo, const Json* sessions_project,
                                                             bool& truncated) {
  const std::string* id = string_member(repo, "id");
  const Json* groups = array_member(repo, "groups");
  if (!id || !groups) return failed(ProjectsFailure::malformed);
  if (groups->size() > kMaxAnswerGroups) return failed(ProjectsFailure::oversized);
  if (groups->size() > records::kMaxLanesPerRepository) truncated = true;
  RepositoryRow row;
  row.id = opaque_display_id(member(repo, "id"), "repo");
  row.label = redact_display_snippet(member(repo, "label"), "Repository");
  row.session_count = shown_count(repo, "sessionCount");
  for (std::size_t i = 0; i < groups->size() && i < records::kMaxLanesPerRepository; ++i) {
    auto lane = lane_row((*groups)[i], sessions_project, *id);
    if (!lane) return failed(lane.error());
    row.lanes.push_back(std::move(*lane));
  }
  return row;
}

struct RowInputs {
  const std::map<std::string, std::string>& names;
  const std::map<std::string, Json>& sessions;
  const std::optional<std::string>& active_id;
  std::string_view gateway_id;
  std::string_view profile_name;
};

std::expected<ProjectRow, ProjectsFailure> project_row(const Json& project, const RowInputs& in, bool& truncated) {
  const std::string& raw_id = project.at("id").get_ref<const std::string&>();
  const Json* sessions_project = nullptr;
  if (auto it = in.sessions.find(raw_id); it != in.sessions.end() && it->second.is_object()) {
    const Json* p = member(it->second, "project");
    if (p && !p->is_null()) sessions_project = p;
  }
  const Json* repos = array_member(project, "repos");
  if (!repos) return failed(ProjectsFailure::malformed);
  if (repos->size() > kMaxAnswerRepositories) return failed(ProjectsFailure::oversized);
  if (repos->size() > records::kMaxRepositoriesPerProject) truncated = true;
  ProjectRow row;
  row.gateway_id = std::string(in.gateway_id);
  row.profile_name = std::string(in.profile_name);
  row.id = opaque_display_id(member(project, "id"), "project");
  if (auto named = in.names.find(raw_id); named != in.names.end()) {
    const Json name = named->second;
    row.label = redact_display_snippet(&name, raw_id);
  } else {
    row.label = redact_display_snippet(member(project, "label"), raw_id);
  }
  row.active = in.active_id && *in.active_id == raw_id;
  row.auto_discovered = bool_member(project, "isAuto");
  row.home = bool_member(project, "isNoProject");
  row.session_count = shown_count(sessions_project ? *sessions_project : project, "sessionCount");
  row.session_preview = project_session_preview(project, sessions_project);
  for (std::size_t i = 0; i < repos->size() && i < records::kMaxRepositoriesPerProject; ++i) {
    auto repo = repository_row((*repos)[i], sessions_project, truncated);
    if (!repo) return failed(repo.error());
    row.repositories.push_back(std::move(*repo));
  }
  return row;
}

// The list's names by id, after the shape checks of both answers.
std::expected<std::map<std::string, std::string>, ProjectsFailure> checked_names(const Json& list, const Json& tree) {
  const Json* listed = array_member(list, "projects");
  const Json* projects = array_member(tree, "projects");
  if (!listed || !projects) return failed(ProjectsFailure::malformed);
  if (listed->size() > kMaxAnswerProjects || projects->size() > kMaxAnswerProjects) {
    return failed(ProjectsFailure::oversized);
  }
  std::map<std::string, std::string> names;
  for (const Json& entry : *listed) {
    const std::string* id = string_member(entry, "id");
    const std::string* name = string_member(entry, "name");
    if (!id || id->empty() || !name) return failed(ProjectsFailure::malformed);
    names.insert_or_assign(*id, *name);
  }
  std::set<std::string, std::less<>> tree_ids;
  for (const Json& project : *projects) {
    const std::string* id = string_member(project, "id");
    if (!id || id->empty()) return failed(ProjectsFailure::malformed);
    tree_ids.insert(*id);
  }
  for (const auto& [id, name] : names) {
    if (!tree_ids.contains(id)) return failed(ProjectsFailure::malformed);
  }
  return names;
}

}  // namespace

std::string redact_display_snippet(const Json* value, std::string_view fallback) {
  std::string_view text = fallback;
  if (value && value->is_string()) {
    const std::string_view trimmed = core::trim(value->get_ref<const std::string&>());
    if (!trimmed.empty()) text = trimmed;
  }
  const std::string redacted = redaction::redact_text(text, redaction::PathPolicy::Basename, true).text;
  return std::string(core::truncate_scalars(redacted, kMaxDisplayChars));
}

std::string opaque_display_id(const Json* value, std::string_view prefix) {
  const std::string_view t =
      value && value->is_string() ? core::trim(value->get_ref<const std::string&>()) : std::string_view{};
  const bool kept = !t.empty() && t.size() <= kMaxKeptIdBytes && !looks_like_path(t) && plain_id_chars(t) &&
                    redaction::redact_text(t, redaction::PathPolicy::Basename, true).text == t;
  if (kept) return std::string(t);
  const core::Sha256Digest digest = core::sha256(t);
  return std::string(prefix) + "_" + core::hex_encode(core::digest_bytes(digest).substr(0, 8));
}

std::optional<SessionPreviewRow> session_preview_row(const Json& value) {
  if (!gives_row(value)) return std::nullopt;
  SessionPreviewRow row;
  row.id = opaque_display_id(member(value, "id"), "session");
  const Json* title = member(value, "title");
  row.title = redact_display_snippet(title ? title : member(value, "name"), "Untitled session");
  row.last_active = session_time(value);
  return row;
}

std::vector<SessionPreviewRow> project_session_preview(const Json& tree_project, const Json* sessions_project) {
  std::vector<PreviewCandidate> candidates;
  if (sessions_project && sessions_project->is_object()) candidates = lane_session_candidates(*sessions_project);
  if (candidates.empty()) {
    if (const Json* previews = array_member(tree_project, "previewSessions")) add_candidates(*previews, candidates);
  }
  // Latest first, undated last, ties in their order (the position is the
  // last key, which keeps the sort stable).
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::size_t kept = std::min(order.size(), kMaxPreviews);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                    [&candidates](std::size_t a, std::size_t b) {
                      const auto& x = candidates[a].last_active;
                      const auto& y = candidates[b].last_active;
                      if (x.has_value() != y.has_value()) return x.has_value();
                      if (x && *x != *y) return *x > *y;
                      return a < b;
                    });
  std::vector<SessionPreviewRow> rows;
  for (std::size_t i = 0; i < kept; ++i) rows.push_back(*session_preview_row(*candidates[order[i]].session));
  return rows;
}

std::expected<ProjectRows, ProjectsFailure> build_project_rows(const Json& list, const Json& tree,
                                                               const std::map<std::string, Json>& sessions,
                                                               std::string_view gateway_id,
                                                               std::string_view profile_name) {
  auto names = checked_names(list, tree);
  if (!names) return failed(names.error());
  std::optional<std::string> active_id;
  if (const std::string* a = string_member(list, "active_id")) {
    active_id = *a;
  } else if (const std::string* t = string_member(tree, "active_id")) {
    active_id = *t;
  }
  const Json& projects = tree.at("projects");
  ProjectRows out;
  out.truncated = projects.size() > records::kMaxProjects;
  const RowInputs inputs{*names, sessions, active_id, gateway_id, profile_name};
  for (std::size_t i = 0; i < projects.size() && i < records::kMaxProjects; ++i) {
    auto row = project_row(projects[i], inputs, out.truncated);
    if (!row) return failed(row.error());
    out.rows.push_back(std::move(*row));
  }
  return out;
}

}  // namespace ombrel::projects
