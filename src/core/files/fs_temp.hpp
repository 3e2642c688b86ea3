#pragma once

// The temporary files of atomic replacements, after the write that made
// them was cut short: a crash leaves them beside their target for good, and
// so does a start that is refused and ends at once while a write is under
// way (no destructor runs). Both are cleared here, by exact name only, so
// nothing but the service's own temporaries is ever touched.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace ombrel::core {

// How a writer names its temporary: `prefix`, then a random part, then
// `suffix`.
struct TempNamePattern {
  enum class Random { hex16, uuid };
  std::string prefix;
  Random random = Random::hex16;
  std::string suffix;
};

// What write_file_atomic names the temporary of a target called
// `target_name` when the writer chose no name: "." + name + ".tmp-" and 16
// lower-case hex digits.
TempNamePattern default_temp_pattern(std::string_view target_name);

bool matches_temp_pattern(std::string_view name, const TempNamePattern& pattern);

// Removes the regular files of `dir` (a link is never followed or removed)
// whose names match one of `patterns`; how many went. A folder that is
// missing or cannot be listed removes nothing. Only for start-up, before
// any writer of those targets runs.
std::size_t sweep_temporaries(const std::filesystem::path& dir, std::span<const TempNamePattern> patterns);

// Removes every temporary file this process has staged and neither committed
// nor discarded, and makes every later stage fail: for a process about to
// end without running destructors.
void abandon_staged_files();

// The atomic writer's bookkeeping of its temporaries, by path. `create`
// makes the temporary (a descriptor, or -1 with errno set) and the path is
// registered in the same step, so abandon_staged_files() either comes first
// (then nothing is created: -1 with errno ECANCELED) or finds the file
// registered and removes it: a process that ends at once never leaves one
// behind that was created while it was ending.
int create_staged_file(const std::filesystem::path& temp_path, const std::function<int()>& create);
void unregister_staged_file(const std::filesystem::path& temp_path);

}  // namespace ombrel::core
