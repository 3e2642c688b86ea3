#pragma once

// The agent platform's job files as this service reads them: where they lie,
// the reading of one file's text, and the helpers that turn a platform job's
// schedule, skills and script into the values of a stored job record.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/work/jobs.hpp"

namespace ombrel::cron {

// A job file larger than this is not read at all (the listing counts it as
// unreadable); output files are read up to it; larger session files are
// passed over.
inline constexpr std::size_t kCronFileReadLimit = std::size_t{16} << 20;

// Joins with one "/" unless `left` already ends with one.
std::string join_cron_path(std::string_view left, std::string_view right);

// <home>/.tovrin, the agent home every job path starts from.
std::string cron_agent_home(std::string_view home);

// The text of one job file: the document, with white space allowed around
// it. A failure carries the reader's description of the fault.
std::expected<records::TovrinCronFile, std::string> parse_cron_job_file(std::string_view text);

// Where a job's script lies: none for no script or a blank one; a script
// starting with "/" as it stands (trimmed); else under the profile's scripts
// folder when a non-blank profile is given, or the agent home's.
std::optional<std::string> resolve_cron_script_path(std::string_view agent_home,
                                                    const std::optional<std::string>& profile,
                                                    const std::optional<std::string>& script);

// The schedule as the one line the API shows. A schedule given as a string
// is shown as that string.
std::string cron_schedule_text(const records::TovrinSchedule& schedule);

// "skills" when given (even empty), else the single "skill"; entries trimmed,
// blanks and repeats dropped, first occurrence first.
std::vector<std::string> cron_job_skill_list(const std::optional<std::string>& skill,
                                             const std::optional<std::vector<std::string>>& skills);

// A job id that can stand as one path component: not empty, not "." or "..",
// at most 255 bytes, without "/", "\", NUL or any control character.
bool is_plain_cron_job_id(std::string_view id);
inline constexpr std::string_view kInvalidCronJobIdMessage = "Invalid cron job id";

}  // namespace ombrel::cron
