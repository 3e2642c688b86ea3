#pragma once

// The project observability reply: the projects, repositories and work
// lanes of one agent profile on one gateway, cut to fixed bounds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"
#include "records/mcp.hpp"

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

template <>
struct ombrel::json::Record<ombrel::records::ProjectsSource> {
  using T = ombrel::records::ProjectsSource;
  static constexpr std::string_view name = "ProjectsSource";
  static constexpr FieldInfo fields[] = {field<&T::kind>("kind"), field<&T::methods>("methods")};
};

template <>
struct ombrel::json::Record<ombrel::records::ProjectsBounds> {
  using T = ombrel::records::ProjectsBounds;
  static constexpr std::string_view name = "ProjectsBounds";
  static constexpr FieldInfo fields[] = {
      field<&T::projects>("projects"),
      field<&T::repositories_per_project>("repositories_per_project"),
      field<&T::lanes_per_repository>("lanes_per_repository"),
      field<&T::session_preview_per_lane>("session_preview_per_lane"),
      field<&T::truncated>("truncated"),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::ProjectsWarning> {
  using T = ombrel::records::ProjectsWarning;
  static constexpr std::string_view name = "ProjectsWarning";
  static constexpr FieldInfo fields[] = {field<&T::code>("code"), field<&T::message>("message")};
};

template <>
struct ombrel::json::Record<ombrel::records::SessionPreview> {
  using T = ombrel::records::SessionPreview;
  static constexpr std::string_view name = "SessionPreview";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"), field<&T::title>("title"), field<&T::last_active>("last_active")};
};

template <>
struct ombrel::json::Record<ombrel::records::ProjectLane> {
  using T = ombrel::records::ProjectLane;
  static constexpr std::string_view name = "ProjectLane";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::label>("label"),
      field<&T::is_main>("is_main"),
      field<&T::is_home>("is_home"),
      field<&T::is_kanban>("is_kanban"),
      field<&T::session_count>("session_count"),
      field<&T::session_preview>("session_preview"),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::ProjectRepository> {
  using T = ombrel::records::ProjectRepository;
  static constexpr std::string_view name = "ProjectRepository";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::label>("label"),
      field<&T::session_count>("session_count"),
      field<&T::lanes>("lanes"),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::ProjectSummary> {
  using T = ombrel::records::ProjectSummary;
  static constexpr std::string_view name = "ProjectSummary";
  static constexpr FieldInfo fields[] = {
      field<&T::gateway_id>("gateway_id"),
      field<&T::profile_name>("profile_name"),
      field<&T::id>("id"),
      field<&T::label>("label"),
      field<&T::active>("active"),
      field<&T::auto_discovered>("auto_discovered"),
      field<&T::home>("home"),
      field<&T::session_count>("session_count"),
      field<&T::session_preview>("session_preview"),
      field<&T::repositories>("repositories"),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::ProjectsObservabilityResponse> {
  using T = ombrel::records::ProjectsObservabilityResponse;
  static constexpr std::string_view name = "ProjectsObservabilityResponse";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::status>("status"),
      field<&T::read_only>("read_only"),
      field<&T::supported>("supported"),
      field<&T::stale>("stale"),
      field<&T::stale_reason>("stale_reason"),
      field<&T::effective_context>("effective_context"),
      field<&T::source>("source"),
      field<&T::bounds>("bounds"),
      field<&T::projects>("projects"),
      field<&T::warning>("warning"),
      field<&T::generated_at>("generated_at"),
  };
};
