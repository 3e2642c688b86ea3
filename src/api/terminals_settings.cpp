#include "api/terminals_settings.hpp"

#include <filesystem>

#include "core/env_lookup.hpp"

namespace ombrel::api {

std::string terminal_tabs_path(const core::EnvLookup& env, std::string_view data_dir) {
  auto configured = core::env_text_of(env("OMBREL_TERMINAL_TABS_PATH"), {.trim = true, .empty_is_unset = true});
  if (configured) return *configured;
  return (std::filesystem::path(data_dir) / "terminal-tabs.json").string();
}

}  // namespace ombrel::api
