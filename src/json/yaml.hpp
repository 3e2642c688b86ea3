#pragma once

// YAML documents read as JSON values, for files the operator writes in either
// form (runtime themes). Plain scalars resolve under YAML's core schema
// (null, booleans, integers, floats); quoted or tagged ones stay text.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ombrel::json {

// A single YAML document as the equivalent JSON value; nothing when it does
// not parse, holds more or less than one document, or holds something JSON
// cannot (non-text keys, infinities, NaN).
std::optional<nlohmann::json> yaml_to_json(std::string_view text);

}  // namespace ombrel::json
