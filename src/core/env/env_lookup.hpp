#pragma once

// Configuration values as the environment gave them, without reading it.
// Start-up (src/api) reads the process environment; a subsystem whose
// settings come from it is handed a lookup or the values and applies its own
// rules here, so that nothing outside start-up looks at the environment
// itself (scripts/check-layers holds that line).

#include <functional>
#include <optional>
#include <string>

#include "core/env/env_fields.hpp"
#include "core/error.hpp"

namespace ombrel::core {

struct EnvTextOptions {
  // Remove Unicode White_Space at both ends.
  bool trim = false;
  // An empty value (after trimming, when asked) reads as unset.
  bool empty_is_unset = false;
  // A value that is not valid UTF-8 reads as unset.
  bool require_utf8 = true;
};

// The text rules of a variable applied to its raw value.
std::optional<std::string> env_text_of(std::optional<std::string> raw, EnvTextOptions options = {});

// A variable's raw bytes by name: the process environment as start-up read
// it, or a fixed set of values where a configuration is resolved from one.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// A struct of raw variable values (see core/env/env_fields.hpp) filled from
// `env`; every member none when `env` is empty.
template <class Values>
Values read_env_fields(const EnvLookup& env) {
  Values out;
  if (!env) return out;
  for (const EnvField<Values>& field : Values::fields()) out.*(field.member) = env(std::string(field.name).c_str());
  return out;
}

// The user's home directory from HOME's raw value: HOME when it is valid
// UTF-8 (even empty), else the user database's entry; a failure when neither
// gives one.
Result<std::string> resolve_home_dir(const std::optional<std::string>& home);

}  // namespace ombrel::core
