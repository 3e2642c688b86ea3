#pragma once

// The service's one TLS trust setting for outgoing connections:
// OMBREL_TLS_CA_FILE names a PEM file of certificate authorities that every
// outgoing TLS peer (speech and voice providers, their WebSockets) is
// verified against, in place of the system's store. Verification itself is
// never optional; this only says whom to trust.

#include <array>
#include <optional>
#include <string>

#include "core/env/env_fields.hpp"
#include "http/client/client.hpp"

namespace ombrel::http {

inline constexpr const char* kTlsCaFileVariable = "OMBREL_TLS_CA_FILE";

// The variable as start-up read it.
struct TlsVariables {
  std::optional<std::string> ca_file;

  static constexpr auto fields() {
    return std::array{core::EnvField<TlsVariables>{kTlsCaFileVariable, &TlsVariables::ca_file}};
  }
};

// The variable's value when it is set, valid UTF-8 and not blank (the value
// as given, untrimmed); none otherwise.
std::optional<std::string> tls_ca_file_setting(const TlsVariables& vars);

// options.ca_file from the setting; left as it is when the setting is none.
void apply_tls_ca_setting(ClientOptions& options, const std::optional<std::string>& ca_file);

}  // namespace ombrel::http
