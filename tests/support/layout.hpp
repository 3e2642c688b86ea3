#pragma once

// A platform layout for a test, resolved from a fixed set of variables
// instead of the process environment.

#include <map>
#include <string>

#include "tovrin/layout.hpp"

namespace ombrel::test {

using LayoutEnv = std::map<std::string, std::string>;

// Throws when the layout cannot be resolved (no home directory).
tovrin::Layout layout_of(const LayoutEnv& env);

// From the process environment as the test has set it.
tovrin::Layout layout_from_environment();

// HOME=<home> and nothing else set.
tovrin::Layout layout_for_home(const std::string& home);

}  // namespace ombrel::test
