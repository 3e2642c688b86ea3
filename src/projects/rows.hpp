#pragma once

// The projects reply's rows, built from the three raw answers of the
// projects RPC exchange. Nothing in the answers is trusted: every member read
// is type-checked, every array bounded, every shown text trimmed, redacted
// and cut, and every id that could reveal a path or a secret replaced by an
// opaque one (a prefix and 16 hex digits of its SHA-256).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "projects/failure.hpp"
#include "records/projects.hpp"

namespace ombrel::projects {

using ProjectsObservabilityReply = records::ProjectsObservabilityResponse;
using ProjectRow = records::ProjectSummary;
using RepositoryRow = records::ProjectRepository;
using LaneRow = records::ProjectLane;
using SessionPreviewRow = records::SessionPreview;
using ProjectsReasonCode = records::ProjectsRpcErrorCode;

inline constexpr std::size_t kMaxDisplayChars = 160;
inline constexpr std::size_t kMaxKeptIdBytes = 192;
inline constexpr std::size_t kMaxAnswerProjects = 256;
inline constexpr std::size_t kMaxAnswerRepositories = 256;
inline constexpr std::size_t kMaxAnswerGroups = 512;
inline constexpr std::uint64_t kMaxShownSessionCount = 1'000'000;

// The trimmed text of `value` when it is a string with something in it, else
// `fallback`; redacted, then cut to 160 scalar values.
std::string redact_display_snippet(const nlohmann::json* value, std::string_view fallback);

// The trimmed id as sent when it is short, plain ASCII ([A-Za-z0-9.:_-]),
// not path-like and holds nothing redaction would replace; otherwise
// "<prefix>_" and the first 8 bytes of its SHA-256 in hex. A value that is
// not a string is hashed as the empty text.
std::string opaque_display_id(const nlohmann::json* value, std::string_view prefix);

// One session's preview row; none when it has no usable id.
std::optional<SessionPreviewRow> session_preview_row(const nlohmann::json& value);

// The three latest sessions of a project (undated ones last, ties in order):
// from every lane of the sessions answer's project, else the tree project's
// own previews.
std::vector<SessionPreviewRow> project_session_preview(const nlohmann::json& tree_project,
                                                       const nlohmann::json* sessions_project);

struct ProjectRows {
  std::vector<ProjectRow> rows;
  bool truncated = false;
};

// The rows of the reply from the list and tree answers and the sessions
// answers by raw project id; the first failed check ends the build.
std::expected<ProjectRows, ProjectsFailure> build_project_rows(const nlohmann::json& list, const nlohmann::json& tree,
                                                               const std::map<std::string, nlohmann::json>& sessions,
                                                               std::string_view gateway_id,
                                                               std::string_view profile_name);

}  // namespace ombrel::projects
