#include "core/env.hpp"

#include <charconv>
#include <system_error>

#include <cstdlib>

#include "core/text.hpp"

namespace ombrel::core {

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const char* name, EnvTextOptions options) {
  auto value = env_raw(name);
  if (!value) return std::nullopt;
  if (options.require_utf8 && !is_valid_utf8(*value)) return std::nullopt;
  if (options.trim) {
    const std::string_view trimmed = trim(*value);
    if (trimmed.size() != value->size()) *value = std::string(trimmed);
  }
  if (options.empty_is_unset && value->empty()) return std::nullopt;
  return value;
}

Switch parse_switch(std::string_view text) {
  if (text.size() > 5) return Switch::kInvalid;  // longest word is "false"
  const std::string word = ascii_lower(text);
  if (word == "1" || word == "true" || word == "yes" || word == "on") return Switch::kOn;
  if (word == "0" || word == "false" || word == "no" || word == "off") return Switch::kOff;
  return Switch::kInvalid;
}

double test_duration_scale() {
  auto value = env_text("OMBREL_TEST_DURATION_SCALE", {.trim = true, .empty_is_unset = true});
  if (!value) return 1.0;
  double scale = 0;
  const char* begin = value->data();
  const char* end = begin + value->size();
  auto [ptr, ec] = std::from_chars(begin, end, scale);
  if (ec != std::errc() || ptr != end || !(scale > 0.0) || scale > 1.0) return 1.0;
  return scale;
}

Switch env_switch(const char* name, EnvTextOptions options) {
  auto value = env_text(name, options);
  if (!value) return Switch::kUnset;
  return parse_switch(*value);
}

}  // namespace ombrel::core
