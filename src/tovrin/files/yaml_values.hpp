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

// A switch as the platform's own loader reads it, by YAML 1.1: a plain yes,
// no, on or off (in any of the three letter cases) counts as well as true
// and false; a quoted or string-tagged scalar is never a boolean.
std::optional<bool> yaml_platform_bool(const YAML::Node& node);

}  // namespace ombrel::tovrin
