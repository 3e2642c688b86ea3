#include "records/activity.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
template <>
struct ombrel::json::Record<ombrel::records::Activity> {
  using T = ombrel::records::Activity;
  static constexpr std::string_view name = "Activity";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::agent_id>("agent_id"),
      field<&T::activity_type>("activity_type"),
      field<&T::message>("message"),
      field<&T::details>("details"),
      field<&T::timestamp>("timestamp"),
      field<&T::session_id>("session_id"),
      field<&T::task_id>("task_id"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::Activity);

template <>
struct ombrel::json::Record<ombrel::records::Note> {
  using T = ombrel::records::Note;
  static constexpr std::string_view name = "Note";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::title>("title"),
      field<&T::content>("content"),
      field<&T::agent_id>("agent_id"),
      field<&T::created_at>("created_at"),
      field<&T::updated_at>("updated_at"),
      field<&T::seen_by_agent>("seen_by_agent"),
      field<&T::pinned>("pinned"),
      field<&T::tags>("tags"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::Note);

template <>
struct ombrel::json::Record<ombrel::records::Rule> {
  using T = ombrel::records::Rule;
  static constexpr std::string_view name = "Rule";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::title>("title"),
      field<&T::content>("content"),
      field<&T::category>("category"),
      field<&T::agent_id>("agent_id"),
      field<&T::created_at>("created_at"),
      field<&T::updated_at>("updated_at"),
      field<&T::pinned>("pinned"),
      field<&T::tags>("tags"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::Rule);

template <>
struct ombrel::json::Record<ombrel::records::CreateNotePayload> {
  using T = ombrel::records::CreateNotePayload;
  static constexpr std::string_view name = "CreateNotePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::title>("title"),
      field<&T::content>("content"),
      field<&T::agent_id>("agent_id"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::CreateNotePayload);

template <>
struct ombrel::json::Record<ombrel::records::UpdateNotePayload> {
  using T = ombrel::records::UpdateNotePayload;
  static constexpr std::string_view name = "UpdateNotePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::title>("title"),
      field<&T::content>("content"),
      field<&T::pinned>("pinned"),
      field<&T::seen_by_agent>("seen_by_agent"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::UpdateNotePayload);

template <>
struct ombrel::json::Record<ombrel::records::CreateRulePayload> {
  using T = ombrel::records::CreateRulePayload;
  static constexpr std::string_view name = "CreateRulePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::title>("title"),
      field<&T::content>("content"),
      field<&T::category>("category"),
      field<&T::agent_id>("agent_id"),
      field<&T::tags>("tags"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::CreateRulePayload);

template <>
struct ombrel::json::Record<ombrel::records::UpdateRulePayload> {
  using T = ombrel::records::UpdateRulePayload;
  static constexpr std::string_view name = "UpdateRulePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::title>("title"),
      field<&T::content>("content"),
      field<&T::category>("category"),
      field<&T::pinned>("pinned"),
      field<&T::tags>("tags"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::UpdateRulePayload);

namespace ombrel::records {

void append_bounded(ActivityList& feed, Activity entry, std::size_t max_entries) {
  feed.push_back(std::move(entry));
  if (feed.size() > max_entries) {
    feed.erase(feed.begin(), feed.begin() + static_cast<std::ptrdiff_t>(feed.size() - max_entries));
  }
}

}  // namespace ombrel::records
