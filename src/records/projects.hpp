#pragma once

// The project observability reply: the projects, repositories and work
// lanes of one agent profile on one gateway, cut to fixed bounds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"
#include "records/platform/mcp.hpp"

namespace ombrel::records {

inline constexpr std::string_view kProjectsSchemaVersion = "ombrel.projects.v1";
inline constexpr std::string_view kProjectsSourceKind = "tovrin_rpc";

// The limits every view is cut to.
inline constexpr std::uint64_t kMaxProjects = 24;
inline constexpr std::uint64_t kMaxRepositoriesPerProject = 12;
inline constexpr std::uint64_t kMaxLanesPerRepository = 16;
inline constexpr std::uint64_t kMaxSessionPreviewsPerLane = 3;

enum class ProjectsStatus : std::uint8_t { ready, empty, unsupported, unreachable, permission_denied, stale };

enum class ProjectsRpcErrorCode : std::uint8_t {
  unsupported_rpc,
  unreachable_gateway,
  permission_denied,
  stale_source,
  malformed_rpc,
  oversized_rpc,
  scope_mismatch,
};

struct ProjectsSource {
  std::string kind{kProjectsSourceKind};
  // The read-only methods the view was built from.
  std::vector<std::string> methods{"projects.list", "projects.tree", "projects.project_sessions"};
};

struct ProjectsBounds {
  std::uint64_t projects = kMaxProjects;
  std::uint64_t repositories_per_project = kMaxRepositoriesPerProject;
  std::uint64_t lanes_per_repository = kMaxLanesPerRepository;
  std::uint64_t session_preview_per_lane = kMaxSessionPreviewsPerLane;
  bool truncated = false;
};

struct ProjectsWarning {
  ProjectsRpcErrorCode code = ProjectsRpcErrorCode::malformed_rpc;
  std::string message;
};

struct SessionPreview {
  std::string id;
  std::string title;
  // The platform's own figure (its last_active, else started_at), unit and all.
  std::optional<std::uint64_t> last_active;
};

struct ProjectLane {
  std::string id;
  std::string label;
  bool is_main = false;
  bool is_home = false;
  bool is_kanban = false;
  std::uint64_t session_count = 0;
  std::vector<SessionPreview> session_preview;
};

struct ProjectRepository {
  std::string id;
  std::string label;
  std::uint64_t session_count = 0;
  std::vector<ProjectLane> lanes;
};

struct ProjectSummary {
  std::string gateway_id;
  std::string profile_name;
  std::string id;
  std::string label;
  bool active = false;
  bool auto_discovered = false;
  bool home = false;
  std::uint64_t session_count = 0;
  std::vector<SessionPreview> session_preview;
  std::vector<ProjectRepository> repositories;
};

struct ProjectsObservabilityResponse {
  std::string schema_version{kProjectsSchemaVersion};
  ProjectsStatus status = ProjectsStatus::ready;
  bool read_only = true;
  bool supported = false;
  bool stale = false;
  std::optional<ProjectsRpcErrorCode> stale_reason;
  GatewayProfileRef effective_context;
  ProjectsSource source;
  ProjectsBounds bounds;
  std::vector<ProjectSummary> projects;
  std::optional<ProjectsWarning> warning;
  std::string generated_at;  // time text
};

}  // namespace ombrel::records

template <>
struct ombrel::json::Choice<ombrel::records::ProjectsStatus> {
  using E = ombrel::records::ProjectsStatus;
  static constexpr Spelling<E> spellings[] = {
      {E::ready, "ready"},
      {E::empty, "empty"},
      {E::unsupported, "unsupported"},
      {E::unreachable, "unreachable"},
      {E::permission_denied, "permission_denied"},
      {E::stale, "stale"},
  };
};

template <>
struct ombrel::json::Choice<ombrel::records::ProjectsRpcErrorCode> {
  using E = ombrel::records::ProjectsRpcErrorCode;
  static constexpr Spelling<E> spellings[] = {
      {E::unsupported_rpc, "unsupported_rpc"},
      {E::unreachable_gateway, "unreachable_gateway"},
      {E::permission_denied, "permission_denied"},
      {E::stale_source, "stale_source"},
      {E::malformed_rpc, "malformed_rpc"},
      {E::oversized_rpc, "oversized_rpc"},
      {E::scope_mismatch, "scope_mismatch"},
  };
};

OMBREL_JSON_DECLARE_CODEC(ombrel::records::ProjectsSource);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ProjectsBounds);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ProjectsWarning);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::SessionPreview);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ProjectLane);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ProjectRepository);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ProjectSummary);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ProjectsObservabilityResponse);
