#include "api/settings/terminals_settings.hpp"

#include "core/env/env_lookup.hpp"
#include "store/places.hpp"

namespace ombrel::api {

std::string terminal_tabs_path(const core::EnvLookup& env, std::string_view data_dir) {
  auto configured = core::env_text_of(env("OMBREL_TERMINAL_TABS_PATH"), {.trim = true, .empty_is_unset = true});
  if (configured) return *configured;
  return store::terminal_tabs_file(data_dir);
}

}  // namespace ombrel::api
