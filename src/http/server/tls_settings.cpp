#include "http/server/tls_settings.hpp"

#include "core/text/text.hpp"

namespace ombrel::http {

std::optional<std::string> tls_ca_file_setting(const TlsVariables& vars) {
  const std::optional<std::string>& raw = vars.ca_file;
  if (!raw || !core::is_valid_utf8(*raw) || core::trim(*raw).empty()) return std::nullopt;
  return raw;
}

void apply_tls_ca_setting(ClientOptions& options, const std::optional<std::string>& ca_file) {
  if (ca_file) options.ca_file = *ca_file;
}

}  // namespace ombrel::http
