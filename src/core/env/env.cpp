#include "core/env/env.hpp"

#include <charconv>
#include <system_error>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text/text.hpp"

namespace ombrel::core {

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::map<std::string, std::string> env_matching(std::string_view prefix, std::string_view suffix) {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, eq);
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    // The first of a name given twice, as getenv reads it.
    out.emplace(std::string(name), std::string(text.substr(eq + 1)));
  }
  return out;
}

EnvLookup process_env() {
  return [](const char* name) { return env_raw(name); };
}

std::optional<std::string> env_text(const char* name, EnvTextOptions options) {
  return env_text_of(env_raw(name), options);
}

std::optional<std::string> env_text_of(std::optional<std::string> value, EnvTextOptions options) {
  if (!value) return std::nullopt;
  if (options.require_utf8 && !is_valid_utf8(*value)) return std::nullopt;
  if (options.trim) {
    const std::string_view trimmed = trim(*value);
    if (trimmed.size() != value->size()) *value = std::string(trimmed);
  }
  if (options.empty_is_unset && value->empty()) return std::nullopt;
  return value;
}

Result<std::string> resolve_home_dir(const std::optional<std::string>& home) {
  if (auto text = env_text_of(home)) return std::move(*text);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry{};
  struct passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  if (found == nullptr || found->pw_dir == nullptr) return fail("a home directory is required for Tovrin Ombrel");
  return std::string(found->pw_dir);
}

Switch parse_switch(std::string_view text) {
  if (text.size() > 5) return Switch::kInvalid;  // longest word is "false"
  const std::string word = ascii_lower(text);
  if (word == "1" || word == "true" || word == "yes" || word == "on") return Switch::kOn;
  if (word == "0" || word == "false" || word == "no" || word == "off") return Switch::kOff;
  return Switch::kInvalid;
}

DurationScaleSetting read_test_duration_scale() {
  auto value = env_text("OMBREL_TEST_DURATION_SCALE", {.trim = true, .empty_is_unset = true});
  if (!value) return {};
  double scale = 0;
  const char* begin = value->data();
  const char* end = begin + value->size();
  auto [ptr, ec] = std::from_chars(begin, end, scale);
  if (ec != std::errc() || ptr != end || !(scale > 0.0) || scale > 1.0) return {1.0, std::move(*value)};
  return {scale, std::nullopt};
}

double test_duration_scale() { return read_test_duration_scale().scale; }

Switch env_switch(const char* name, EnvTextOptions options) {
  auto value = env_text(name, options);
  if (!value) return Switch::kUnset;
  return parse_switch(*value);
}

std::optional<std::string> read_env_trimmed(const char* name) {
  return env_text(name, {.trim = true, .empty_is_unset = true, .require_utf8 = true});
}

bool read_env_flag(const char* name) {
  auto value = env_text(name, {.trim = true, .empty_is_unset = false, .require_utf8 = true});
  if (!value) return false;
  return parse_switch(*value) != Switch::kOff;
}

Result<bool> read_security_switch(const char* name) {
  const auto raw = env_raw(name);
  if (!raw) return false;
  if (is_valid_utf8(*raw)) {
    const std::string_view value = trim(*raw);
    if (value.empty()) return false;
    const Switch word = parse_switch(value);
    if (word == Switch::kOn) return true;
    if (word == Switch::kOff) return false;
  }
  return fail(
      fmt::format("{} must be 1, true, yes or on to turn it on, or 0, false, no, off or unset to leave it off", name));
}

Result<std::string> require_env(const char* name) {
  if (auto value = read_env_trimmed(name)) return std::move(*value);
  return fail(fmt::format("{} is required", name));
}

}  // namespace ombrel::core
