#pragma once

// Typed reads of YAML values the way the platform's own loader types them:
// a plain scalar is null, a boolean, a number or else a string (the core
// schema); a quoted scalar is always a string; other tags are looked through.

#include <optional>
#include <string>

namespace YAML {
class Node;
}

namespace ombrel::tovrin {

std::optional<std::string> yaml_string(const YAML::Node& node);
std::optional<bool> yaml_bool(const YAML::Node& node);

}  // namespace ombrel::tovrin
