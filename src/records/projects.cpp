#include "records/projects.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
template <>
struct ombrel::json::Record<ombrel::records::ProjectsSource> {
  using T = ombrel::records::ProjectsSource;
  static constexpr std::string_view name = "ProjectsSource";
  static constexpr FieldInfo fields[] = {field<&T::kind>("kind"), field<&T::methods>("methods")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ProjectsSource);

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

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ProjectsBounds);

template <>
struct ombrel::json::Record<ombrel::records::ProjectsWarning> {
  using T = ombrel::records::ProjectsWarning;
  static constexpr std::string_view name = "ProjectsWarning";
  static constexpr FieldInfo fields[] = {field<&T::code>("code"), field<&T::message>("message")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ProjectsWarning);

template <>
struct ombrel::json::Record<ombrel::records::SessionPreview> {
  using T = ombrel::records::SessionPreview;
  static constexpr std::string_view name = "SessionPreview";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"), field<&T::title>("title"), field<&T::last_active>("last_active")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::SessionPreview);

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

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ProjectLane);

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

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ProjectRepository);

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

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ProjectSummary);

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

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ProjectsObservabilityResponse);
