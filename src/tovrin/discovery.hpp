#pragma once

// The platform's profiles and files as this server reads them, and the
// embedded scripts it runs against the platform. Where things are comes from
// the Layout; nothing here reads the environment.
//
// Paths are byte strings (std::string); where one becomes text it is decoded
// with U+FFFD for invalid bytes. Besides write_embedded_script, nothing here
// writes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::tovrin {

// "default" plus every profile directory's name, sorted by bytes.
std::vector<std::string> list_profile_names(std::string_view agent_home);


inline constexpr std::size_t kOutputDisplayLimit = 12000;
// Command output for an operator: redacted, then cut to 12,000 characters
// with a marker line.
std::string redact_and_truncate_output(std::string output);

// Writes `script` to <layout's scripts dir>/<first 8 bytes of its
// SHA-256 in hex>.py unless that file already holds it, and returns the
// path. The folder must be ours and private (it is created 0700; a link, a
// foreign owner or group/other write access is refused); the file is
// replaced atomically. Fails when the path does not hold the script after.
core::Result<std::string> write_embedded_script(const Layout& layout, std::string_view script);

}  // namespace ombrel::tovrin
