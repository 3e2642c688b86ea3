#pragma once

// Where every agent profile keeps its files and how its model is routed, as
// the admin views show them. Only reads files (never a profile's .env
// contents, only whether it exists); whatever cannot be read shows as absent
// values or false flags. Blocking file work.

#include <string>
#include <string_view>
#include <vector>

#include "admin/platform_files.hpp"
#include "records/administration.hpp"

namespace ombrel::admin {

// One profile: "default" with `is_root` is the agent root itself, any other
// name the folder profiles/<name> under it. `home` is the account's home the
// labels are relative to. With `parsed`, the config.yaml's parse is taken
// from it while the file is unchanged.
records::AdminProfileSummary read_profile_model_config_for_admin(const std::string& name, std::string_view agent_root,
                                                                 bool is_root, std::string_view current_profile,
                                                                 std::string_view home,
                                                                 AdminFileCache* parsed = nullptr);

// The root profile and every folder under profiles (links to folders
// included; "default", blank and non-UTF-8 names left out), sorted by name
// in byte order.
std::vector<records::AdminProfileSummary> list_profile_dirs_with_default(std::string_view agent_root,
                                                                         std::string_view current_profile,
                                                                         std::string_view home,
                                                                         AdminFileCache* parsed = nullptr);

}  // namespace ombrel::admin
