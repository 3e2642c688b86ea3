#include "chat/model_catalog.hpp"

#include <fmt/format.h>

#include "chat/model_route.hpp"
#include "core/process/run.hpp"
#include "core/text.hpp"
#include "embedded/scripts.hpp"
#include "json/codec.hpp"
#include "store/paths.hpp"
#include "tovrin/discovery.hpp"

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

// The inventory's answer with the configuration's provider added when the
// inventory offered none; its own source stays.
nlohmann::json with_fallback_merged(nlohmann::json catalog, const std::optional<std::string>& profile) {
  if (catalog.is_object()) {
    auto providers = catalog.find("providers");
    if (providers != catalog.end() && providers->is_array() && !providers->empty()) return catalog;
  }
  nlohmann::json fallback = read_profile_model_config(profile, "inventory returned no usable providers");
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

boost::asio::awaitable<nlohmann::json> run_model_catalog_script(std::optional<std::string> profile,
                                                                std::chrono::steady_clock::duration timeout) {
  auto fallback = [&](std::string error) { return read_profile_model_config(profile, error); };
  const std::optional<std::string> install = tovrin::resolve_agent_install_dir();
  auto script = tovrin::write_embedded_script(embedded::model_catalog_script());
  if (!script) co_return fallback("failed to execute model catalog command: " + script.error().message);

  core::process::Command command(tovrin::resolve_agent_venv_python(install));
  command.arg(*script);
  if (profile) {
    auto [home, profile_name] = tovrin::resolve_profile_home(*profile);
    command.env("TOVRIN_HOME", home).env("TOVRIN_ROOT", store::resolve_agent_root()).env("OM_PROFILE_ROUTE_CHECK", "1");
    if (profile_name) {
      command.env("TOVRIN_PROFILE", *profile_name);
    } else {
      command.env_changes.push_back({"TOVRIN_PROFILE", std::nullopt});
    }
  }
  if (auto pythonpath = tovrin::build_agent_pythonpath(install)) command.env("PYTHONPATH", *pythonpath);
  if (install) command.cwd = *install;

  core::process::RunOptions options;
  options.deadline = timeout;
  auto ran = co_await core::process::run(std::move(command), std::move(options));
  if (!ran) {
    if (ran.error().kind == core::process::RunError::Kind::kTimedOut) co_return fallback("model catalog command timed out");
    co_return fallback("failed to execute model catalog command: " + ran.error().message);
  }
  if (!ran->status.success()) {
    const std::string_view err = core::trim(ran->stderr_bytes);
    if (err.empty()) co_return fallback(fmt::format("model catalog command exited with {}", ran->status.to_string()));
    co_return fallback(fmt::format("model catalog command exited with {}: {}", ran->status.to_string(), err));
  }
  const std::string_view out = core::trim(ran->stdout_bytes);
  if (out.empty()) co_return fallback("model catalog command returned empty stdout");
  auto parsed = json::parse(out);
  if (!parsed) co_return fallback(fmt::format("model catalog command returned invalid JSON: {}", out));

  nlohmann::json catalog = with_fallback_merged(std::move(*parsed), profile);
  if (profile && catalog.is_object()) read_profile_model_route(catalog, *profile);
  co_return catalog;
}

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
