#include "fleet/deploy/deploy.hpp"

#include "core/env/env_lookup.hpp"
#include "core/text/text.hpp"
#include "store/paths.hpp"
#include "store/places.hpp"

namespace ombrel::fleet {

bool deploy_endpoint_enabled(const std::optional<std::string>& raw) {
  if (!raw) return false;
  if (!core::is_valid_utf8(*raw)) return true;
  const std::string word = core::ascii_lower(core::trim(*raw));
  return !(word.empty() || word == "0" || word == "no" || word == "off" || word == "false");
}

std::string deploy_status_file_path(const std::optional<std::string>& raw, std::string_view data_dir) {
  if (raw && core::is_valid_utf8(*raw)) return *raw;
  return store::deploy_status_file(data_dir);
}

std::optional<std::string> deploy_token_setting(const std::optional<std::string>& raw) {
  if (!raw || !core::is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view trimmed = core::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace ombrel::fleet
