#pragma once

// Reading configuration from the process environment. Nothing is cached: each
// call reads the environment as it is now.

#include <optional>
#include <string>
#include <string_view>

namespace ombrel::core {

// The variable's raw bytes, or nothing when it is not set.
std::optional<std::string> env_raw(const char* name);

struct EnvTextOptions {
  // Remove Unicode White_Space at both ends.
  bool trim = false;
  // An empty value (after trimming, when asked) reads as unset.
  bool empty_is_unset = false;
  // A value that is not valid UTF-8 reads as unset.
  bool require_utf8 = true;
};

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

// OMBREL_TEST_DURATION_SCALE: black-box tests run the real binary with its
// long waits (timeouts, deadlines) multiplied by this number in (0, 1].
// Unset, or anything else, is 1.
double test_duration_scale();

}  // namespace ombrel::core
