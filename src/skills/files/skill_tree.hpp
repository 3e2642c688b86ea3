#pragma once

// The home skills folder reached through open folders: a skill's folder,
// and every folder below it that a request names, is opened one name at a
// time from the one above, never following a link. A folder swapped for a
// link while a request runs therefore ends the walk instead of leading it
// outside the skills folder; what was checked is what is read, written or
// removed. All of it is blocking file work.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/fs.hpp"
#include "core/error.hpp"

namespace ombrel::skills {

// How a walk down a chain of names ended.
enum class WalkEnd {
  reached,     // every name opened
  link,        // a name is a symbolic link
  missing,     // a name does not exist (never with `create`)
  wrong_kind,  // a name is something other than a folder (for a file: than a regular file)
  failed,      // the system refused (errno in `err`)
};

struct FolderWalk {
  // The deepest folder opened: the start itself (a descriptor of its own)
  // when the first name already ended the walk. Invalid only when `failed`
  // before anything was opened.
  core::UniqueFd dir;
  WalkEnd end = WalkEnd::reached;
  int err = 0;
  // How many of the names were opened.
  std::size_t opened = 0;
};

// Opens `names` one below the other from the folder `from`, each without
// following a link. With `create`, a missing folder is made (the system's
// default mode under the file-creation mask) and what was made is opened.
// Every folder of this file's functions is opened through `files`.
FolderWalk open_folders(int from, std::span<const std::string> names, bool create, core::FileSystem& files);

// The names of `path` below `root`, component by component; nothing when
// `path` does not lie below `root` (or is it: then the list is empty).
std::optional<std::vector<std::string>> names_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

// `file_path` joined to `dir` (an absolute one stands alone) by name only:
// "." and empty parts dropped, ".." taking off the name before it. Without
// links on the way (the walk refuses them) that is where the path leads.
// Nothing when it leads out of `dir`.
struct PathBelow {
  std::vector<std::string> names;  // empty: `dir` itself
  bool trailing_separator = false;
};
std::optional<PathBelow> path_below(const std::filesystem::path& dir, std::string_view file_path);

// One skill's folder, resolved as resolve_skill_dir does, then opened from
// the skills folder without following a link.
struct OpenSkill {
  std::string dir;  // the resolved folder
  core::UniqueFd fd;
};
//   resolve_skill_dir's 500, 404 and 403
//   403 "Access denied"         a folder on the way became a link
//   500 `failure_prefix` + {e}  the folder cannot be opened any more
core::Result<OpenSkill> open_skill(std::string_view skills_dir, std::string_view skill_name,
                                                    std::string_view failure_prefix, core::FileSystem& files);

// The folder above the skill folder `dir` (a resolved path below the
// resolved skills folder `root`), opened from `root` without following a
// link, with the skill folder's own name.
struct OpenParent {
  core::UniqueFd fd;
  std::string name;
};
//   403 "Access denied"         `dir` is not below `root`, or a folder on the way is a link
//   500 `failure_prefix` + {e}
core::Result<OpenParent> open_parent_below(const std::filesystem::path& root,
                                                            const std::filesystem::path& dir,
                                                            std::string_view failure_prefix, core::FileSystem& files);

// Opens the regular file `name` of the folder `dir` for reading, without
// following a link and without blocking (a FIFO is never opened): ends
// `link`, `missing`, `wrong_kind` or `failed` (errno set) otherwise.
std::expected<core::UniqueFd, WalkEnd> open_file_in(int dir, const std::string& name, core::FileSystem& files);

// Removes the entry `name` of the folder `parent` with everything below
// it; a link (at any depth) is removed as the link, never followed. 0, or
// the errno of the first removal that failed (what it reached is gone).
int remove_entry_tree(int parent, const std::string& name, core::FileSystem& files);

// Whether `name` is one of the atomic writer's temporaries
// ("." + a file's name + ".tmp-" + 16 lower-case hex digits).
bool is_skill_write_temporary(std::string_view name);

// Removes the writer's temporaries (regular files of that exact name form)
// anywhere in the skills folder `skills_dir`, never through a link; how
// many went. For start-up, before any write: a write cut short by a crash
// leaves its temporary behind for good.
std::size_t sweep_skill_write_temporaries(const std::string& skills_dir, core::FileSystem& files);

}  // namespace ombrel::skills
