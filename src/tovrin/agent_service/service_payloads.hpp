#pragma once

// Readings of the agent service's answers that a service chat turn needs:
// the tool names of the toolsets the turns hide, and two fallbacks for event
// payload texts.

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ombrel::tovrin {

// Walks the tool names of the selected toolsets ("a2a", "browser",
// "image_gen", "connections", "computer_use") of a "tools.list" result, in
// order; the result must outlive the walk.
class ServiceToolNames {
 public:
  explicit ServiceToolNames(const nlohmann::json& result);
  // next_service_tool_name: the next name, or none at the end.
  std::optional<std::string> next();

 private:
  const nlohmann::json* toolsets_ = nullptr;
  std::size_t set_ = 0;
  std::size_t tool_ = 0;
};

// The text when given, else the payload's "summary" (or "failure_reason")
// when that is a text.
std::optional<std::string> fallback_summary_text(std::optional<std::string> text, const nlohmann::json& payload);
std::optional<std::string> fallback_failure_reason(std::optional<std::string> text, const nlohmann::json& payload);

}  // namespace ombrel::tovrin
