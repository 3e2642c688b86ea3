#pragma once

// Where the security audit ledger lives, read from the environment once at
// start-up.

#include <filesystem>
#include <string_view>

#include "core/env/env_lookup.hpp"

namespace ombrel::api {

// The live ledger file: OMBREL_SECURITY_AUDIT_LOG (trimmed, when set and not
// blank), else <agent home>/logs/ombrel-security-audit.jsonl, the agent home
// being TOVRIN_HOME when set, else `home`'s ".tovrin".
std::filesystem::path resolve_security_audit_log_path(const core::EnvLookup& env, std::string_view home);

}  // namespace ombrel::api
