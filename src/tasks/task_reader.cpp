#include "tasks/task_reader.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"

namespace ombrel::tasks {

namespace {

// The one spelling a choice is written with: the entry that is neither an
// alias nor hidden.
template <class E>
std::string_view written_name(E value) {
  for (const auto& s : json::Choice<E>::spellings) {
    if (s.value == value && s.use == json::SpellingUse::written) return s.text;
  }
  return {};
}

}  // namespace

std::expected<records::Task, std::string> task_from_json(const nlohmann::json& value) {
  // The record reader also takes a record's array form; a task view is an
  // object and nothing else.
  if (!value.is_object()) return std::unexpected(json::msg::invalid_type(json::msg::given_value(value), "struct Task"));
  auto task = json::from_value<records::Task>(value);
  if (!task) return std::unexpected(std::move(task.error().message));
  return std::move(*task);
}

std::string_view task_status_name(records::TaskStatus status) { return written_name(status); }

std::string_view task_priority_name(records::TaskPriority priority) { return written_name(priority); }

core::Result<records::Task> task_from_detail_reply(const nlohmann::json& reply) {
  const nlohmann::json* view = nullptr;
  if (reply.is_object()) {
    if (auto it = reply.find("ombrel_task"); it != reply.end()) {
      view = &*it;
    } else if (auto task = reply.find("task"); task != reply.end()) {
      view = &*task;
    }
  }
  if (view == nullptr) return core::fail(std::string(kTaskMetadataMissing), core::ErrorCode::upstream);
  auto task = task_from_json(*view);
  if (!task) return core::fail(std::string(kTaskMetadataInvalid), core::ErrorCode::upstream);
  return std::move(*task);
}

boost::asio::awaitable<core::Result<records::Task>> load_task_via_bridge(
    kanban::KanbanBridge& bridge, std::string task_id, std::optional<std::string> board) {
  auto reply = co_await kanban::kanban_bridge_task_detail(bridge, std::move(task_id), std::move(board));
  if (!reply) co_return std::unexpected(kanban::kanban_bridge_error(std::move(reply.error())));
  co_return task_from_detail_reply(*reply);
}

}  // namespace ombrel::tasks
