#include "tovrin/agent_service/service_payloads.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ombrel::tovrin {

namespace {

constexpr std::array<std::string_view, 5> kSelectedToolsets = {"a2a", "browser", "image_gen", "connections",
                                                               "computer_use"};

bool selected(const nlohmann::json& toolset) {
  if (!toolset.is_object()) return false;
  auto name = toolset.find("name");
  if (name == toolset.end() || !name->is_string()) return false;
  const auto& text = name->get_ref<const std::string&>();
  for (auto s : kSelectedToolsets) {
    if (text == s) return true;
  }
  return false;
}

std::optional<std::string> fallback_member(std::optional<std::string> text, const nlohmann::json& payload,
                                           const char* member) {
  if (text) return text;
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(member);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ServiceToolNames::ServiceToolNames(const nlohmann::json& result) {
  if (!result.is_object()) return;
  auto it = result.find("toolsets");
  if (it != result.end() && it->is_array()) toolsets_ = &*it;
}

std::optional<std::string> ServiceToolNames::next() {
  if (!toolsets_) return std::nullopt;
  for (; set_ < toolsets_->size(); ++set_, tool_ = 0) {
    const auto& toolset = (*toolsets_)[set_];
    if (!selected(toolset)) continue;
    auto tools = toolset.find("tools");
    if (tools == toolset.end() || !tools->is_array()) continue;
    while (tool_ < tools->size()) {
      const auto& tool = (*tools)[tool_++];
      if (tool.is_string()) return tool.get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<std::string> fallback_summary_text(std::optional<std::string> text, const nlohmann::json& payload) {
  return fallback_member(std::move(text), payload, "summary");
}

std::optional<std::string> fallback_failure_reason(std::optional<std::string> text, const nlohmann::json& payload) {
  return fallback_member(std::move(text), payload, "failure_reason");
}

}  // namespace ombrel::tovrin
