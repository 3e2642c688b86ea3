#include "api/settings/audit_settings.hpp"

#include "tovrin/layout.hpp"

namespace ombrel::api {

namespace fs = std::filesystem;

fs::path resolve_security_audit_log_path(const core::EnvLookup& env, std::string_view home) {
  if (auto value = core::env_text_of(env("OMBREL_SECURITY_AUDIT_LOG"), {.trim = true, .empty_is_unset = true})) {
    return fs::path(*value);
  }
  std::string agent_home;
  if (auto tovrin = core::env_text_of(env("TOVRIN_HOME"), {.empty_is_unset = true})) {
    agent_home = *tovrin;
  } else {
    agent_home = tovrin::platform_root_in(home);
  }
  return tovrin::ProfileHome(std::move(agent_home)).security_audit_log();
}

}  // namespace ombrel::api
