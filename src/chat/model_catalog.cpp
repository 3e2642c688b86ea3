#include "chat/model_catalog.hpp"

#include <fmt/format.h>

namespace ombrel::chat {

namespace {

const nlohmann::json* provider_entry(const nlohmann::json& catalog, std::string_view provider) {
  if (!catalog.is_object()) return nullptr;
  auto providers = catalog.find("providers");
  if (providers == catalog.end() || !providers->is_array()) return nullptr;
  for (const auto& entry : *providers) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == provider) return &entry;
  }
  return nullptr;
}

bool selectable(const nlohmann::json& catalog, std::string_view provider, std::string_view model) {
  if (!catalog.is_object()) return false;
  auto source = catalog.find("source");
  if (source == catalog.end() || !source->is_string() || source->get_ref<const std::string&>() != kInventoryCatalogSource) {
    return false;
  }
  const nlohmann::json* entry = provider_entry(catalog, provider);
  if (!entry) return false;
  auto usable = entry->find("usable");
  if (usable == entry->end() || !usable->is_boolean() || !usable->get<bool>()) return false;
  auto models = catalog.find("models");
  if (models == catalog.end() || !models->is_object()) return false;
  auto list = models->find(std::string(provider));
  if (list == models->end() || !list->is_array()) return false;
  for (const auto& m : *list) {
    if (m.is_string() && m.get_ref<const std::string&>() == model) return true;
  }
  return false;
}

}  // namespace

std::expected<void, http::ApiError> check_model_selection(const nlohmann::json& catalog, std::string_view provider,
                                                          std::string_view model) {
  if (selectable(catalog, provider, model)) return {};
  if (const nlohmann::json* entry = provider_entry(catalog, provider)) {
    auto warning = entry->find("warning");
    if (warning != entry->end() && warning->is_string()) {
      return std::unexpected(http::ApiError{
          400, fmt::format("{}/{} is unavailable for this agent: {} The current selection was not sent.", provider,
                           model, warning->get_ref<const std::string&>())});
    }
  }
  return std::unexpected(http::ApiError{
      400, fmt::format("{}/{} is not in the selectable catalog. Refresh the model list and choose an available model; "
                       "the current selection was not saved.",
                       provider, model)});
}

}  // namespace ombrel::chat
