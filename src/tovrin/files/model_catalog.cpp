#include "tovrin/files/model_catalog.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "core/text/text.hpp"
#include "embedded/scripts.hpp"
#include "json/codec.hpp"
#include "tovrin/discovery.hpp"
#include "tovrin/model_route.hpp"
#include "tovrin/runners/script_run.hpp"

namespace ombrel::tovrin {

namespace {

constexpr std::string_view kNoUsableProviders = "inventory returned no usable providers";

// The provider entries of the catalogue named `provider`, in order.
template <class F>
void for_each_provider_entry(const nlohmann::json& catalog, std::string_view provider, F&& visit) {
  if (!catalog.is_object()) return;
  auto providers = catalog.find("providers");
  if (providers == catalog.end() || !providers->is_array()) return;
  for (const auto& entry : *providers) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == provider) {
      if (visit(entry)) return;
    }
  }
}

bool selectable(const nlohmann::json& catalog, std::string_view provider, std::string_view model) {
  if (!catalog.is_object()) return false;
  auto source = catalog.find("source");
  if (source == catalog.end() || !source->is_string() || source->get_ref<const std::string&>() != kInventoryCatalogSource) {
    return false;
  }
  // Any entry of the provider that is usable will do: a provider listed
  // twice is not refused for its other row.
  bool usable = false;
  for_each_provider_entry(catalog, provider, [&](const nlohmann::json& entry) {
    auto flag = entry.find("usable");
    usable = flag != entry.end() && flag->is_boolean() && flag->get<bool>();
    return usable;
  });
  if (!usable) return false;
  auto models = catalog.find("models");
  if (models == catalog.end() || !models->is_object()) return false;
  auto list = models->find(std::string(provider));
  if (list == models->end() || !list->is_array()) return false;
  for (const auto& m : *list) {
    if (m.is_string() && m.get_ref<const std::string&>() == model) return true;
  }
  return false;
}

// The inventory's answer with the configuration's provider added when the
// inventory offered none; its own source stays.
nlohmann::json with_fallback_merged(const Layout& layout, nlohmann::json catalog,
                                    const std::optional<std::string>& profile, const core::DiagOutput& diag) {
  if (catalog.is_object()) {
    auto providers = catalog.find("providers");
    if (providers != catalog.end() && providers->is_array() && !providers->empty()) return catalog;
  }
  nlohmann::json fallback = read_profile_model_config(layout, profile, kNoUsableProviders, diag);
  if (!catalog.is_object()) return catalog;
  auto providers = catalog.find("providers");
  if (providers != catalog.end() && providers->is_array() && fallback["providers"].is_array()) {
    for (auto& entry : fallback["providers"]) providers->push_back(std::move(entry));
  }
  auto models = catalog.find("models");
  if (models != catalog.end() && models->is_object() && fallback["models"].is_object()) {
    for (auto& [key, value] : fallback["models"].items()) {
      if (!models->contains(key)) (*models)[key] = std::move(value);
    }
  }
  return catalog;
}

}  // namespace

std::chrono::steady_clock::duration model_catalog_timeout(double duration_scale) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(kModelCatalogTimeout) * duration_scale);
}

boost::asio::awaitable<nlohmann::json> run_model_catalog_script(core::BlockingPool& pool,
                                                                const core::DiagOutput& diag,
                                                                std::shared_ptr<const Layout> layout_ptr,
                                                                std::optional<std::string> profile,
                                                                std::chrono::steady_clock::duration timeout) {
  // Configuration reads, the script file and the route are file work: they
  // run on the blocking pool.
  auto fallback = [&pool, &diag, &profile, &layout_ptr](std::string error) -> boost::asio::awaitable<nlohmann::json> {
    co_return co_await core::blocking(pool, [layout_ptr, profile, error = std::move(error), diag = &diag] {
      return read_profile_model_config(*layout_ptr, profile, error, *diag);
    });
  };
  std::string home;
  if (profile) {
    // The name becomes a folder and the child's TOVRIN_PROFILE: only an
    // agent identifier may.
    auto checked = layout_ptr->checked_profile_home(*profile);
    if (!checked) co_return co_await fallback(std::string(kInvalidAgentProfileIdMessage));
    home = std::move(*checked);
  }

  auto prepared = co_await core::blocking(pool, [layout_ptr, profile, home]() -> core::Result<ScriptRun> {
    const Layout& layout = *layout_ptr;
    auto script = install_script(layout, embedded::model_catalog_script());
    if (!script) return script;
    if (profile) {
      script->env("TOVRIN_HOME", home).env("TOVRIN_ROOT", layout.root()).env("OM_PROFILE_ROUTE_CHECK", "1");
      if (*profile == kDefaultAgentId) {
        script->env_remove("TOVRIN_PROFILE");
      } else {
        script->env("TOVRIN_PROFILE", *profile);
      }
    }
    return script;
  });
  if (!prepared) co_return co_await fallback("failed to execute model catalog command: " + prepared.error().message);

  prepared->deadline = timeout;
  prepared->max_output = kModelCatalogOutputLimit;
  auto ran = co_await run_script(std::move(*prepared));
  if (!ran) {
    if (ran.error().kind == core::process::RunError::Kind::kTimedOut) {
      co_return co_await fallback("model catalog command timed out");
    }
    co_return co_await fallback("failed to execute model catalog command: " + ran.error().message);
  }
  if (!ran->status.success()) {
    const std::string stderr_text = core::utf8_lossy(ran->stderr_bytes);
    const std::string_view err = core::trim(stderr_text);
    if (err.empty()) {
      co_return co_await fallback(fmt::format("model catalog command exited with {}", ran->status.to_string()));
    }
    co_return co_await fallback(fmt::format("model catalog command exited with {}: {}", ran->status.to_string(), err));
  }
  const std::string stdout_text = core::utf8_lossy(ran->stdout_bytes);
  const std::string_view out = core::trim(stdout_text);
  if (out.empty()) co_return co_await fallback("model catalog command returned empty stdout");
  auto parsed = json::parse(out);
  if (!parsed) {
    co_return co_await fallback(fmt::format("model catalog command returned invalid JSON: {}", parsed.error().text()));
  }
  // Only an object can be a catalogue; any other answer is none.
  if (!parsed->is_object()) co_return co_await fallback(std::string(kNoUsableProviders));

  nlohmann::json catalog = co_await core::blocking(pool, [layout_ptr, catalog = std::move(*parsed), profile,
                                                          diag = &diag]() mutable {
    catalog = with_fallback_merged(*layout_ptr, std::move(catalog), profile, *diag);
    if (profile) read_profile_model_route(*layout_ptr, catalog, *profile);
    return std::move(catalog);
  });
  co_return catalog;
}

core::Result<void> check_model_selection(const nlohmann::json& catalog, std::string_view provider,
                                         std::string_view model) {
  if (selectable(catalog, provider, model)) return {};
  const std::string* warning = nullptr;
  for_each_provider_entry(catalog, provider, [&](const nlohmann::json& entry) {
    auto found = entry.find("warning");
    if (found != entry.end() && found->is_string()) warning = &found->get_ref<const std::string&>();
    return warning != nullptr;
  });
  if (warning) {
    return core::fail(fmt::format("{}/{} is unavailable for this agent: {} The current selection was not sent.",
                                  provider, model, *warning),
                      core::ErrorCode::invalid_input);
  }
  return core::fail(fmt::format("{}/{} is not in the selectable catalog. Refresh the model list and choose an "
                                "available model; the current selection was not saved.",
                                provider, model),
                    core::ErrorCode::invalid_input);
}

}  // namespace ombrel::tovrin
