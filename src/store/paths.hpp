#pragma once

// The roots every file of the service lies under. Each rule reads the
// environment afresh on every call and touches no file; only the home rule's
// fallback consults the user database.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::store {

// Thrown by the two rules that can fail; it ends the calling task and, at
// start-up, the process.
struct FatalPathError {
  std::string message;
};

// Appends "/" and `name` unless `base` is empty or already ends with "/".
std::string join_path(std::string_view base, std::string_view name);

// Lexical components: repeated separators count once, a trailing separator is
// ignored, "." after the first component is dropped, ".." stays.
std::vector<std::string_view> path_components(std::string_view path);

// The path without its last component, as a slice of `path` (trailing
// separators dropped; "/" for a top-level absolute path); none for "/" and
// the empty path.
std::optional<std::string_view> path_parent(std::string_view path);
std::optional<std::string_view> path_last_component(std::string_view path);

std::string home_dir();
std::string data_dir(std::string_view home);
std::string store_json_path();
std::string dist_dir();

}  // namespace ombrel::store
