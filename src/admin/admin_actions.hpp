#pragma once

// The changes the admin pages offer as buttons: the skill curator's backup,
// run, pin and archive (POST /api/tovrin/curator/action) and the doctor's
// live probes (POST /api/tovrin/admin/operation-action). The browser picks
// an action; the command line is fixed per action, with at most a checked
// skill name in it, and every action but the backup needs a typed phrase.
// A curator change runs only after a fresh backup succeeded. The routes
// live in admin_page_routes.cpp; here are their replies and checks.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "json/codec.hpp"
#include "records/work/approvals.hpp"

namespace ombrel::admin {

struct CuratorActionReply {
  bool ok = false;
  std::optional<records::CommandResult> backup;  // null when no backup was taken
  records::CommandResult result;
  std::string safety_note;
};

struct AdminOperationActionReply {
  bool ok = false;
  records::CommandResult result;
  std::string safety_note;
};

inline constexpr std::string_view kCuratorDoneNote =
    "Fixed Tovrin curator command executed with same-origin gate; backup output is retained for restore/audit.";
inline constexpr std::string_view kCuratorSkippedNote =
    "Fixed Tovrin curator command was not executed because backup failed; no mutation was attempted.";
inline constexpr std::string_view kLiveProbesNote =
    "Fixed Tovrin doctor --live command executed with same-origin gate; probes are bounded read-only real calls "
    "against configured backends.";

// A trimmed, non-empty skill name: refused (400 "invalid skill name") when
// it starts with "-", is ".", holds "..", "/" or "\", is over 128 bytes, or
// holds anything but ASCII letters, digits and - . : @ _.
core::Result<void> check_curator_skill_name(std::string_view skill);

// The typed phrase of `action` ("RUN CURATOR", "PIN <skill>",
// "ARCHIVE <skill>"; none for "backup"), compared after trimming.
core::Result<void> check_curator_confirmation(std::string_view action, std::string_view skill,
                                              const std::optional<std::string>& confirmation);

}  // namespace ombrel::admin

OMBREL_JSON_DECLARE_CODEC(ombrel::admin::CuratorActionReply);
OMBREL_JSON_DECLARE_CODEC(ombrel::admin::AdminOperationActionReply);
