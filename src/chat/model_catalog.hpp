#pragma once

// Whether a provider/model pair may be used with an agent, decided from the
// agent's model catalogue (a JSON object with "providers", "models" and
// "source").

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/reply.hpp"

namespace ombrel::chat {

inline constexpr std::string_view kInventoryCatalogSource = "tovrin_cli.inventory";

// Nothing when the catalogue came from the platform's inventory and lists the
// provider as usable with the model; otherwise a 400 naming the provider's
// warning when it has one. Compared exactly (case and blanks count).
std::expected<void, http::ApiError> check_model_selection(const nlohmann::json& catalog, std::string_view provider,
                                                          std::string_view model);

}  // namespace ombrel::chat
