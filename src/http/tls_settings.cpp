#include "http/tls_settings.hpp"

#include "core/text.hpp"

namespace ombrel::http {

std::optional<std::string> tls_ca_file_setting(const core::EnvLookup& env) {
  std::optional<std::string> raw = env ? env(kTlsCaFileVariable) : std::nullopt;
  if (!raw || !core::is_valid_utf8(*raw) || core::trim(*raw).empty()) return std::nullopt;
  return raw;
}

void apply_tls_ca_setting(ClientOptions& options, const core::EnvLookup& env) {
  if (auto ca = tls_ca_file_setting(env)) options.ca_file = std::move(*ca);
}

}  // namespace ombrel::http
