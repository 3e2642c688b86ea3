#include "records/tasks.hpp"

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
