#pragma once

// The raw inputs of a subsystem's settings: a struct whose members are the
// values of environment variables as start-up read them (none when unset),
// which lists its variables with a static `fields()`. The subsystem applies
// its own rules to the values; start-up fills any such struct with one
// reader (core::read_env_fields in core/env/env_lookup.hpp).

#include <optional>
#include <string>
#include <string_view>

namespace ombrel::core {

template <class Values>
struct EnvField {
  std::string_view name;
  std::optional<std::string> Values::*member;
};

}  // namespace ombrel::core
