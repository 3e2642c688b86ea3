#pragma once

// Reading configuration from the process environment. Nothing is cached: each
// call reads the environment as it is now. Only start-up (src/api and the
// readers of the authentication settings) reads it; the service's
// configuration is built once from what these return and handed on
// (scripts/check-layers refuses this header anywhere else).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/env/env_lookup.hpp"
#include "core/error.hpp"

namespace ombrel::core {

// The variable's raw bytes, or nothing when it is not set.
std::optional<std::string> env_raw(const char* name);

// Every variable of the process environment whose name starts with `prefix`
// and ends with `suffix` (the two not overlapping), raw bytes by name: for
// settings named by a pattern, such as one credential per configured peer.
std::map<std::string, std::string> env_matching(std::string_view prefix, std::string_view suffix);

// env_raw behind the lookup the subsystems' settings are resolved through.
EnvLookup process_env();

std::optional<std::string> env_text(const char* name, EnvTextOptions options = {});

enum class Switch {
  kUnset,
  kOn,       // "1", "true", "yes", "on"
  kOff,      // "0", "false", "no", "off"
  kInvalid,  // anything else, including the empty text
};

// Classifies a switch word after ASCII lower-casing (no trimming here).
Switch parse_switch(std::string_view text);

// Reads the variable with env_text(name, options), then parse_switch. A value
// that is not valid UTF-8 therefore reads as kUnset (unless require_utf8 is
// false, when it is kInvalid).
Switch env_switch(const char* name, EnvTextOptions options = {});

// ---- the readers of the service's settings ------------------------------

// The value with Unicode White_Space trimmed at both ends; nothing when the
// variable is unset, not valid UTF-8, or blank.
std::optional<std::string> read_env_trimmed(const char* name);

// A lenient switch: false only when unset, not UTF-8, or (trimmed, ASCII
// case ignored) "0", "no", "off" or "false"; every other value, the empty
// text included, is true. Never use it for a switch that weakens security.
bool read_env_flag(const char* name);

// A switch that weakens security: on only for an explicit "1", "true", "yes"
// or "on" (trimmed, ASCII case ignored); off when unset, blank, "0", "false",
// "no" or "off"; any other value is refused, so that a typo never decides.
Result<bool> read_security_switch(const char* name);

// read_env_trimmed, or "{name} is required".
Result<std::string> require_env(const char* name);

// OMBREL_TEST_DURATION_SCALE: black-box tests run the real binary with its
// long waits (timeouts, deadlines) multiplied by this number in (0, 1].
// Unset, or anything else, is 1; `ignored` then holds the text (trimmed)
// that was set but not taken, for start-up to say so.
struct DurationScaleSetting {
  double scale = 1.0;
  std::optional<std::string> ignored;
};
DurationScaleSetting read_test_duration_scale();
double test_duration_scale();

}  // namespace ombrel::core
