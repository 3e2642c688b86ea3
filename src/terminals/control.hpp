#pragma once

// What is done to a terminal once it exists: finding it, viewing it as a tab,
// closing it (its processes stopped, its tab forgotten), resizing it and
// typing into it. Closing, terminating and writing block the calling thread
// (a 150 ms grace, a flush of the tab file, a write with a deadline): callers
// on the asynchronous workers run them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "records/auth/auth_session.hpp"
#include "terminals/service.hpp"
#include "terminals/shell/session.hpp"

namespace ombrel::terminals {

inline constexpr std::string_view kTabNotFound = "Terminal tab not found";
inline constexpr std::string_view kStatusRestored = "restored";
// A route that needs the caller met a request without one: the
// authentication layer did not run in front of it.
inline constexpr std::string_view kMissingAuthSession = "Missing request extension: AuthSession";
// The most one input request may type.
inline constexpr std::size_t kMaxTerminalInputBytes = 262144;
// How long terminate waits between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kTerminateGrace{150};

// A tab as the tab routes answer it, live or restored.
struct TuiTab {
  std::string id;
  TerminalTabKind kind = TerminalTabKind::kUser;
  std::string agent_id;
  std::optional<std::string> tovrin_session_id;
  std::string cwd_label;
  std::string status;
  bool read_only = false;
  bool restored = false;
  std::uint64_t scrollback_bytes = 0;
  core::DateTime updated_at;
};

// The last component of a working folder, trailing "/" and "\" ignored;
// "/" when nothing else is left.
std::string terminal_cwd_label(std::string_view cwd);

// The live session with exactly this id; null when there is none.
ApiValue<TerminalSessionPtr> find_terminal_session(TerminalTabRegistry& registry, const std::string& id);

// The agent of the tab with the trimmed id: a live one's, else the first
// stored user tab's; none when neither has it.
ApiValue<std::optional<std::string>> find_terminal_tab_agent(TerminalTabRegistry& registry,
                                                             const std::filesystem::path& tabs_path,
                                                             std::string_view id, const core::Clock& clock);

ApiValue<TuiTab> terminal_tab_view(TerminalSession& session);
TuiTab live_tab_view(const TerminalSessionState& state);
TuiTab restored_tab_view(const TerminalTabMeta& meta);

// 409 when `expected` (trimmed) names another agent than `actual`; blank
// or absent: no check.
ApiResult check_expected_agent(const std::string& actual, const std::optional<std::string>& expected);

// A live tab: out of the registry, out of the selection, stopped, and out of
// the tab file. A stored tab with exactly this id: out of the selection and
// of the file, nothing stopped. Otherwise 404.
ApiResult close_terminal_session(TerminalTabRegistry& registry, const std::filesystem::path& tabs_path,
                                 const std::string& id, core::Clock& clock);

// SIGTERM to the terminal's foreground group and to the child's own group,
// kTerminateGrace on `clock`, SIGKILL to both; then the child is reaped and
// the session marked exited. Never fails.
void terminate_terminal_session(TerminalSession& session, core::Clock& clock);
void mark_terminal_session_exited(TerminalSession& session);
// Input or resize: the tab's updatedAt and its idle clock move to now.
void touch_terminal_session(TerminalSession& session, const core::Clock& clock);

// The pseudo-terminal gets the size clamped to 20..240 by 8..80; the state
// records the size asked for.
ApiResult resize_terminal_session(TerminalService& service, const std::string& id, std::uint16_t cols,
                                  std::uint16_t rows, const std::optional<std::string>& expected_agent);

// Types `data` into a live user tab for a caller who has switched typing on.
// The write gives up after the service's input deadline.
ApiResult write_terminal_input(TerminalService& service, const records::AuthSession& caller, const std::string& id,
                               std::string_view data, const std::optional<std::string>& expected_agent);

}  // namespace ombrel::terminals

OMBREL_JSON_DECLARE_CODEC(ombrel::terminals::TuiTab);
