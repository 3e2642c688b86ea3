#include "api/tool_settings/plugins_settings.hpp"

namespace ombrel::api {

plugins::DoctorSettings read_plugin_doctor_settings(const core::EnvLookup& env) {
  plugins::DoctorSettings settings;
  if (!env) return settings;
  settings.env.path = env("PATH");
  settings.env.tovrin_home = env("TOVRIN_HOME");
  if (settings.env.tovrin_home && settings.env.tovrin_home->empty()) settings.env.tovrin_home.reset();
  settings.env.tmpdir = env("TMPDIR");
  if (settings.env.tmpdir && settings.env.tmpdir->empty()) settings.env.tmpdir.reset();
  if (auto home = core::resolve_home_dir(env("HOME"))) settings.env.home = std::move(*home);
  return settings;
}

}  // namespace ombrel::api
