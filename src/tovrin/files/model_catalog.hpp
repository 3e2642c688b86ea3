#pragma once

// Whether a provider/model pair may be used with an agent, decided from the
// agent's model catalogue (a JSON object with "providers", "models" and
// "source").

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::core {
class BlockingPool;
class DiagOutput;
}

namespace ombrel::tovrin {

inline constexpr std::string_view kInventoryCatalogSource = "tovrin_cli.inventory";
inline constexpr std::chrono::seconds kModelCatalogTimeout{90};
// Per output stream of the script; the rest is read and dropped.
inline constexpr std::size_t kModelCatalogOutputLimit = std::size_t{8} << 20;

// kModelCatalogTimeout times the configuration's duration scale
// (OMBREL_TEST_DURATION_SCALE).
std::chrono::steady_clock::duration model_catalog_timeout(double duration_scale);

// Runs the platform's model inventory for a profile ("kivo": the root
// profile) with the platform's interpreter, as `layout` (required) finds it.
// Never fails: when the script cannot run or answers badly, the profile's
// configured model is offered instead, with "error" saying why; a name that
// is no agent identifier is never run. Nothing is cached. Its file work runs
// on `pool`; an oversized config.yaml is said on `diag`. Both outlive the run.
boost::asio::awaitable<nlohmann::json> run_model_catalog_script(core::BlockingPool& pool,
                                                                const core::DiagOutput& diag,
                                                                std::shared_ptr<const Layout> layout,
                                                                std::optional<std::string> profile,
                                                                std::chrono::steady_clock::duration timeout);

// Nothing when the catalogue came from the platform's inventory and lists the
// provider as usable with the model; otherwise a 400 naming the provider's
// warning when it has one. Compared exactly (case and blanks count).
core::Result<void> check_model_selection(const nlohmann::json& catalog, std::string_view provider,
                                                          std::string_view model);

}  // namespace ombrel::tovrin
