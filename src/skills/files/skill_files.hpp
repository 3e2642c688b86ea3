#pragma once

// One installed skill's own files, as the operator browses, reads and edits
// them: only skills in the home skills folder, only below the skill's own
// folder. Every call reads the disk afresh; all of it is blocking file work.
//
// Nothing here writes, lists or reads outside the skill: the skill's folder
// lies strictly below the skills folder, and it and every folder below it
// are opened from the one above without following a link
// (skills/files/skill_tree.hpp), so a folder swapped for a link half-way ends the
// request instead of leading it elsewhere. A listing lists a link as an
// entry and never walks through it; a read or write refuses a link anywhere
// on its path below the skill's folder; a write replaces the file whole (a
// failed write leaves the old content). A file path's ".." parts are taken
// by name, never through the file system.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace ombrel::core {
class FileSystem;
}

namespace ombrel::skills {

struct SkillFileEntry {
  // Modification time as time text ("+00:00", 0/3/6/9 fraction digits);
  // empty when the system gives none that can be written.
  std::string mtime;
  // The entry's own name, invalid UTF-8 as U+FFFD.
  std::string name;
  // Below the skill folder, "/"-separated; empty when not UTF-8.
  std::string relative_path;
  // From the entry's own metadata: a link's own size.
  std::uint64_t size = 0;
};

// A listing meets at most this many entries, files and folders together.
inline constexpr std::size_t kMaxSkillFileEntries = 10'000;
// A file read for display passes the redaction engine, which takes at most
// this much text.
inline constexpr std::size_t kMaxSkillFileReadBytes = 1'048'576;
// A new file's mode; a replaced file keeps its own.
inline constexpr mode_t kNewSkillFileMode = 0644;

inline constexpr std::string_view kAccessDenied = "Access denied";
inline constexpr std::string_view kFileNotFound = "File not found";
inline constexpr std::string_view kSkillFileTooLarge = "Skill file is too large";
inline constexpr std::string_view kTooManyEntries = "Failed to read skill files: too many entries";
inline constexpr std::string_view kMaskedTextRefused = "Skill file content contains redacted text; edit it on disk";

// The skill folder of `skill_name` (one name or "category/skill"; an
// absolute name stands alone), fully resolved: it must lie strictly below
// the resolved `skills_dir` and hold a SKILL.md.
//   500 "Failed to access skills root: {e}"  skills_dir does not resolve
//   404 "Skill not found: {skill_name}"      missing, the skills folder itself, or no SKILL.md
//   403 "Access denied"                      outside the skills folder
core::Result<std::string> resolve_skill_dir(std::string_view skills_dir, std::string_view skill_name);

// Appends every entry below `dir` that is not a folder, depth first in the
// folders' own order, relative paths taken from `base`. A link (to a folder
// too) is an entry, never walked through; the atomic writer's temporaries
// (a write under way, or one a crash cut short) are not entries.
//   500 "Failed to read skill files: {e}"    a folder cannot be listed
//   500 "Failed to stat skill file: {e}"     an entry's metadata cannot be read
//   500 kTooManyEntries                      more than kMaxSkillFileEntries met
// Every file of this file's functions is reached through `files`.
core::Result<void> collect_skill_files(std::vector<SkillFileEntry>& out, const std::string& base,
                                                        const std::string& dir, core::FileSystem& files);

struct SkillFileListing {
  std::string dir;  // the resolved skill folder
  std::vector<SkillFileEntry> files;
};
core::Result<SkillFileListing> list_skill_files(std::string_view skills_dir,
                                                                 std::string_view skill_name, core::FileSystem& files);

struct SkillFileText {
  std::string path;  // the resolved file, invalid UTF-8 as U+FFFD
  std::string content;
};
// One file of the skill as UTF-8 text.
//   500 "Failed to access skill path: {e}"   the skill folder can no longer be opened
//   404 kFileNotFound                        missing, not a regular file, unreadable, not UTF-8
//   403 kAccessDenied                        leads outside the skill (when it exists there), or
//                                            passes through a link
//   413 kSkillFileTooLarge                   over kMaxSkillFileReadBytes
core::Result<SkillFileText> read_skill_file(std::string_view skills_dir, std::string_view skill_name,
                                                             std::string_view file_path, core::FileSystem& files);

// What a read shows of a file holding `content`: its text with the
// redaction engine's masks in place of what it found.
std::string skill_file_masked_view(std::string_view content);

// Whether `content` holds a mask of the redaction engine ("[REDACTED]", the
// limit text) that is not the file's own: one the file now on disk (`on_disk`,
// empty when there is none) holds as text at the same place, as its masked
// view showed it. The place is the mask's offset with everything before it
// unchanged from the masked view, or everything after it; a mask met both
// ways must be the file's own both ways. Anything else is a masked value
// sent back, and saving it would write the mask over the value.
bool holds_masked_text(std::string_view content, std::string_view on_disk);

// Creates or replaces one file of the skill with `content`, creating missing
// folders above it; answers the target as joined (not resolved).
//   500 "Failed to access skill path: {e}"   the skill folder can no longer be opened
//   403 kAccessDenied                        the path leads outside the skill, or a link is on it
//                                            (the target itself too)
//   413 kSkillFileTooLarge                   over kMaxSkillFileReadBytes: no read could show it
//   409 kMaskedTextRefused                   holds_masked_text against the current file
//   500 "Failed to create directory: {e}"
//   500 "Failed to write skill file: {e}"    nothing written; the old file stays whole
// Nothing is created or written before the 403, 413 and 409 refusals.
core::Result<std::string> write_skill_file(std::string_view skills_dir, std::string_view skill_name,
                                                            std::string_view file_path, std::string_view content,
                                                            core::FileSystem& files);

}  // namespace ombrel::skills
