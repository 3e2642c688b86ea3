#pragma once

// The roots every file of the service lies under. Each rule reads the
// environment afresh on every call and touches no file; only the home rule's
// fallback consults the user database.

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

std::string home_dir();
std::string resolve_agent_root();
std::string resolve_agent_home_dir();
std::string data_dir(std::string_view home);
std::string store_json_path();
std::string dist_dir();
std::string skills_dir();

}  // namespace ombrel::store
