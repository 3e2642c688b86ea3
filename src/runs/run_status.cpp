#include <nlohmann/json.hpp>

#include "runs/run_status.hpp"

namespace ombrel::runs {

std::expected<records::ChatRunStatus, std::string> deserialize_chat_run_status(const json::Value& value) {
  if (value.is_string()) return records::chat_run_status_from_text(value.get_ref<const std::string&>());
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a status word"));
  if (value.size() != 1) return std::unexpected(std::string("invalid type: map, expected a status word"));
  const auto member = value.begin();
  auto status = records::chat_run_status_from_text(member.key());
  if (!status) return status;
  if (!member.value().is_null()) return std::unexpected(std::string("invalid type: expected unit variant"));
  return status;
}

bool run_event_is_terminal(const records::ChatRunEvent& event) { return run_payload_is_terminal(event.payload); }

bool run_payload_is_terminal(const json::Value& payload) {
  if (!payload.is_object()) return false;
  const auto found = payload.find("status");
  if (found == payload.end()) return false;
  const auto status = deserialize_chat_run_status(*found);
  return status && is_terminal_status(*status);
}

}  // namespace ombrel::runs
