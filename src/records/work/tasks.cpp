#include "records/work/tasks.hpp"

#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
template <>
struct ombrel::json::Record<ombrel::records::Task> {
  using T = ombrel::records::Task;
  static constexpr std::string_view name = "Task";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::title>("title"),
      field<&T::description>("description"),
      field<&T::status>("status"),
      field<&T::priority>("priority"),
      field<&T::tags>("tags"),
      field<&T::agent_id>("agent_id"),
      field<&T::session_id>("session_id"),
      field<&T::source>("source"),
      field<&T::department>("department"),
      field<&T::blockers>("blockers"),
      field<&T::notion_url>("notion_url"),
      field<&T::created_at>("created_at"),
      field<&T::updated_at>("updated_at"),
      field<&T::completed_at>("completed_at"),
      field<&T::due_at>("due_at"),
      field<&T::kanban>("kanban").omit_when_absent().or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::Task);

template <>
struct ombrel::json::Record<ombrel::records::KanbanTaskAttachment> {
  using T = ombrel::records::KanbanTaskAttachment;
  static constexpr std::string_view name = "KanbanTaskAttachment";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::filename>("filename"),
      field<&T::content_type>("content_type"),
      field<&T::data_url>("data_url"),
      field<&T::created_at>("created_at"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::KanbanTaskAttachment);

template <>
struct ombrel::json::Record<ombrel::records::TaskActivityRun> {
  using T = ombrel::records::TaskActivityRun;
  static constexpr std::string_view name = "TaskActivityRun";
  // Optional keys have no default: the array form gives all eleven values.
  static constexpr FieldInfo fields[] = {
      field<&T::task_id>("task_id"),
      field<&T::router_run_id>("router_run_id"),
      field<&T::provider>("provider").omit_when_absent(),
      field<&T::model>("model").omit_when_absent(),
      field<&T::status>("status"),
      field<&T::phase>("phase"),
      field<&T::started_at>("started_at"),
      field<&T::updated_at>("updated_at"),
      field<&T::completed_at>("completed_at").omit_when_absent(),
      field<&T::last_event_id>("last_event_id").omit_when_absent(),
      field<&T::event_count>("event_count"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::TaskActivityRun);

template <>
struct ombrel::json::Record<ombrel::records::TaskActivityEvent> {
  using T = ombrel::records::TaskActivityEvent;
  static constexpr std::string_view name = "TaskActivityEvent";
  static constexpr FieldInfo fields[] = {
      field<&T::event_id>("event_id"),
      field<&T::task_id>("task_id"),
      field<&T::router_run_id>("router_run_id"),
      field<&T::type>("type"),
      field<&T::phase>("phase").omit_when_absent(),
      field<&T::provider>("provider").omit_when_absent(),
      field<&T::summary>("summary"),
      field<&T::payload>("payload"),
      field<&T::created_at>("created_at"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::TaskActivityEvent);

namespace ombrel::records {

namespace {

template <class E>
std::expected<E, std::string> match_choice(std::string_view text) {
  const auto& spellings = json::Choice<E>::spellings;
  std::vector<std::string_view> names;
  names.reserve(std::size(spellings));
  for (const auto& s : spellings) {
    if (s.text == text) return s.value;
    if (s.use != json::SpellingUse::hidden) names.push_back(s.text);
  }
  return std::unexpected(json::msg::unknown_variant(text, names));
}

}  // namespace

std::optional<std::uint8_t> match_task_field(std::string_view key) {
  const auto& fields = json::Record<Task>::fields;
  for (std::uint8_t i = 0; i < std::size(fields); ++i) {
    if (fields[i].name == key) return i;
  }
  return std::nullopt;
}

std::expected<TaskStatus, std::string> match_task_status(std::string_view text) { return match_choice<TaskStatus>(text); }

std::expected<TaskPriority, std::string> match_task_priority(std::string_view text) {
  return match_choice<TaskPriority>(text);
}

std::string task_activity_run_key(std::string_view task_id, std::string_view router_run_id) {
  std::string key;
  key.reserve(task_id.size() + kTaskActivityKeySeparator.size() + router_run_id.size());
  key.append(task_id);
  key.append(kTaskActivityKeySeparator);
  key.append(router_run_id);
  return key;
}

core::Result<void> check_task_activity_id(std::string_view id, std::string_view what) {
  if (id.find(kTaskActivityKeySeparator) != std::string_view::npos || id.starts_with(':') || id.ends_with(':')) {
    return core::fail(std::string(what) + " must not contain \"::\" nor begin or end with \":\"");
  }
  return {};
}

bool is_final_task_activity_status(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled" || status == "cancelled_by_user";
}

}  // namespace ombrel::records
