#pragma once

// Lexical path helpers: joining and splitting byte-string paths without
// touching a file. Where the service's folders are is resolved once at
// start-up (api::ServiceConfig, tovrin::Layout).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::store {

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

}  // namespace ombrel::store
