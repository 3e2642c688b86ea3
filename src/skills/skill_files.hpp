#pragma once

// One installed skill's own files, as the operator browses, reads and edits
// them: only skills in the home skills folder, only below the skill's own
// folder. Every call reads the disk afresh; all of it is blocking file work.
//
// Nothing here writes, lists or reads outside the skill: the skill's folder
// lies strictly below the skills folder; a listing lists a link as an entry
// and never walks through it; a read resolves every link and refuses a file
// outside the skill; a write refuses a parent outside the skill and a link
// in the target's place, and replaces the file whole (a failed write leaves
// the old content).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "http/reply.hpp"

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
std::expected<std::string, http::ApiError> resolve_skill_dir(std::string_view skills_dir, std::string_view skill_name);

// Appends every entry below `dir` that is not a folder, depth first in the
// folders' own order, relative paths taken from `base`. A link (to a folder
// too) is an entry, never walked through.
//   500 "Failed to read skill files: {e}"    a folder cannot be listed
//   500 "Failed to stat skill file: {e}"     an entry's metadata cannot be read
//   500 kTooManyEntries                      more than kMaxSkillFileEntries met
std::expected<void, http::ApiError> collect_skill_files(std::vector<SkillFileEntry>& out, const std::string& base,
                                                        const std::string& dir);

struct SkillFileListing {
  std::string dir;  // the resolved skill folder
  std::vector<SkillFileEntry> files;
};
std::expected<SkillFileListing, http::ApiError> list_skill_files(std::string_view skills_dir,
                                                                 std::string_view skill_name);

struct SkillFileText {
  std::string path;  // the resolved file, invalid UTF-8 as U+FFFD
  std::string content;
};
// One file of the skill as UTF-8 text, links resolved.
//   500 "Failed to access skill path: {e}"   the skill folder no longer resolves
//   404 kFileNotFound                        missing, not a regular file, unreadable, not UTF-8
//   403 kAccessDenied                        resolves outside the skill
//   413 kSkillFileTooLarge                   over kMaxSkillFileReadBytes
std::expected<SkillFileText, http::ApiError> read_skill_file(std::string_view skills_dir, std::string_view skill_name,
                                                             std::string_view file_path);

// Whether `content` holds more of the redaction engine's masks than the file
// now on disk does (none when there is no file): a display form sent back.
bool holds_masked_text(std::string_view content, std::string_view on_disk);

// Creates or replaces one file of the skill with `content`, creating missing
// folders above it; answers the target as joined (not resolved).
//   500 "Failed to access skill path: {e}"   the skill folder no longer resolves
//   403 kAccessDenied                        the parent lies outside the skill, or the target is a link
//   409 kMaskedTextRefused                   holds_masked_text against the current file
//   500 "Failed to create directory: {e}"
//   500 "Failed to write skill file: {e}"    nothing written; the old file stays whole
std::expected<std::string, http::ApiError> write_skill_file(std::string_view skills_dir, std::string_view skill_name,
                                                            std::string_view file_path, std::string_view content);

}  // namespace ombrel::skills
