#include "api/tool_settings/files_settings.hpp"

#include <chrono>
#include <utility>

#include "api/settings/http_settings.hpp"

namespace ombrel::api {

files::FilesTokens read_files_tokens(const core::EnvLookup& env, const std::vector<std::string>& names) {
  files::FilesTokens tokens;
  if (!env) return tokens;
  for (const std::string& name : names) {
    if (!name.starts_with(files::kFilesTokenVariablePrefix)) continue;
    if (auto value = env(name.c_str())) tokens.values.insert_or_assign(name, std::move(*value));
  }
  return tokens;
}

files::FilesSettings read_files_settings(const core::EnvLookup& env, const std::vector<std::string>& names,
                                         std::shared_ptr<const tovrin::Layout> layout, double duration_scale) {
  files::FilesSettings settings{std::move(layout), read_files_tokens(env, names), {}};
  settings.client.total_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double, std::milli>(files::kGatewayCallLimit.count() * duration_scale));
  settings.client.ca_file = read_tls_ca_file(env);
  return settings;
}

}  // namespace ombrel::api
