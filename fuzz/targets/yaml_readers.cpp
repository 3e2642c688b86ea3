// The YAML readers: a runtime theme read as JSON, the typed reads of the
// platform's values, the config.yaml readers (the line scans and the YAML
// ones), the strict reader and the MCP catalogue manifest on it. Beyond "no crash" it checks that the two core-schema
// resolutions agree on every untagged scalar of a document that reads as JSON
// (text for the one is text for the other, a boolean the same boolean), and
// that a theme's JSON reads back as the same value when given as YAML. The
// shared writer must write every document the strict reader accepts (its
// own read-back check included) unless a scalar is not UTF-8.

#include <yaml-cpp/yaml.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "json/yaml.hpp"
#include "mcp/catalogs/optional_catalog.hpp"
#include "tovrin/agents/agent_registry.hpp"
#include "tovrin/native/native_classify.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace {

using namespace ombrel;

void compare(const YAML::Node& node, const nlohmann::json& value, int depth) {
  if (depth > 64) return;
  if (node.IsScalar()) {
    // An explicit tag whose text does not fit it ("!!bool maybe") has no
    // core-schema reading to agree on.
    if (node.Tag() != "?" && node.Tag() != "!") return;
    const auto text = tovrin::yaml_string(node);
    const auto flag = tovrin::yaml_bool(node);
    FUZZ_CHECK(text.has_value() == value.is_string());
    if (text) FUZZ_CHECK(*text == value.get<std::string>());
    FUZZ_CHECK(flag.has_value() == value.is_boolean());
    if (flag) FUZZ_CHECK(*flag == value.get<bool>());
    return;
  }
  if (node.IsSequence() && value.is_array() && node.size() == value.size()) {
    for (std::size_t i = 0; i < node.size(); ++i) compare(node[i], value[i], depth + 1);
    return;
  }
  // A map with a repeated key keeps one of its values: only maps whose keys
  // are all different are compared.
  if (node.IsMap() && value.is_object() && node.size() == value.size()) {
    for (const auto& entry : node) {
      auto it = value.find(entry.first.Scalar());
      FUZZ_CHECK(it != value.end());
      compare(entry.second, *it, depth + 1);
    }
  }
}

// Whether every key of `value`, as the JSON dump writes it, is within the
// length YAML allows an implicit key.
bool keys_fit_yaml(const nlohmann::json& value) {
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!keys_fit_yaml(item)) return false;
    }
  }
  if (!value.is_object()) return true;
  for (const auto& [key, item] : value.items()) {
    if (nlohmann::json(key).dump().size() > 1024 || !keys_fit_yaml(item)) return false;
  }
  return true;
}

// The strict reader's bounds hold for what it accepts, aliases expanded:
// collections nest at most 64 deep and the nodes number at most 100,000.
void check_strict_bounds(const json::YamlValue& v, std::size_t level, std::size_t& nodes) {
  ++nodes;
  FUZZ_CHECK(nodes <= 100'000);
  if (v.is_scalar()) return;
  FUZZ_CHECK(level + 1 <= 64);
  for (const auto& item : v.items) check_strict_bounds(*item, level + 1, nodes);
  for (const auto& [key, value] : v.members) {
    check_strict_bounds(*key, level + 1, nodes);
    check_strict_bounds(*value, level + 1, nodes);
  }
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const std::string_view text = fuzz::as_text(data, size);

  const auto theme = json::yaml_to_json(text);
  if (theme) {
    // JSON is YAML, but for one limit: an implicit key is at most 1024
    // characters, and the dump writes a control character in a key as six.
    const auto again = json::yaml_to_json(theme->dump());
    FUZZ_CHECK(again.has_value() || !keys_fit_yaml(*theme));
    if (again) FUZZ_CHECK(*again == *theme);
    try {
      compare(YAML::Load(std::string(text)), *theme, 0);
    } catch (const YAML::Exception&) {
      FUZZ_CHECK(!"a document that read as JSON failed to load");
    }
  }

  const auto summary = tovrin::read_config_model_summary(text);
  for (const auto* value : {&summary.provider, &summary.model}) {
    if (*value) FUZZ_CHECK((*value)->find('\n') == std::string::npos);
  }
  (void)tovrin::clean_yaml_scalar(text);
  (void)tovrin::read_fallback_providers(text);
  (void)tovrin::profile_routes_from_yaml(text);

  if (const auto strict = json::read_strict_yaml(text)) {
    std::size_t nodes = 0;
    check_strict_bounds(**strict, 0, nodes);
    // Aliases are written out; keep the copies small.
    if (nodes <= 2'000) {
      const auto written = json::write_yaml(**strict);
      FUZZ_CHECK(written.has_value() || written.error().find("UTF-8") != std::string::npos);
    }
  }
  (void)mcp::read_catalog_manifest(text);
  return 0;
}
