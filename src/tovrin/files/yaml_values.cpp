#include "tovrin/files/yaml_values.hpp"

#include <yaml-cpp/yaml.h>

#include <string_view>

namespace ombrel::tovrin {

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

bool is_quoted_or_str(const YAML::Node& node) { return node.Tag() == "!" || node.Tag() == kStrTag; }

std::optional<bool> plain_bool(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool digits(std::string_view s, bool hex = false, bool octal = false) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = octal ? (c >= '0' && c <= '7')
                    : ((c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))));
    if (!ok) return false;
  }
  return true;
}

// Core-schema resolution of a plain scalar that is not a string.
bool plain_is_not_string(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  if (plain_bool(s)) return true;
  std::string_view v = s;
  if (v.starts_with("0x")) return digits(v.substr(2), true);
  if (v.starts_with("0o")) return digits(v.substr(2), false, true);
  if (v.front() == '+' || v.front() == '-') v.remove_prefix(1);
  if (v == ".inf" || v == ".Inf" || v == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  // [0-9]+ ( \. [0-9]* )? | \. [0-9]+, then an optional exponent.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++int_digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == v.size();
}

}  // namespace

std::optional<std::string> yaml_string(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsScalar()) return std::nullopt;
  if (is_quoted_or_str(node)) return node.Scalar();
  if (node.Tag() != "?" && node.Tag().starts_with("tag:yaml.org,2002:")) return std::nullopt;
  if (plain_is_not_string(node.Scalar())) return std::nullopt;
  return node.Scalar();
}

std::optional<bool> yaml_bool(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsScalar() || is_quoted_or_str(node)) return std::nullopt;
  if (node.Tag() != "?" && node.Tag() != kBoolTag && node.Tag().starts_with("tag:yaml.org,2002:")) return std::nullopt;
  return plain_bool(node.Scalar());
}

std::optional<bool> yaml_platform_bool(const YAML::Node& node) {
  if (auto b = yaml_bool(node)) return b;
  if (!node.IsScalar() || node.Tag() == "!" ||
      (node.Tag() != "?" && node.Tag().starts_with("tag:yaml.org,2002:") && node.Tag() != kBoolTag)) {
    return std::nullopt;
  }
  static constexpr std::string_view kTrue[] = {"yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"no", "No", "NO", "off", "Off", "OFF"};
  const std::string& s = node.Scalar();
  for (std::string_view w : kTrue) {
    if (s == w) return true;
  }
  for (std::string_view w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

}  // namespace ombrel::tovrin
