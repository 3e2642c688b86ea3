#pragma once

// Starting a terminal: the agent's terminal interface (`tovrin --profile P
// chat --tui ...`) on a new pseudo-terminal, or the running terminal that
// already serves the same agent session.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminals/service.hpp"
#include "terminals/shell/session.hpp"

namespace ombrel::terminals {

inline constexpr std::uint16_t kMinTerminalCols = 20;
inline constexpr std::uint16_t kMaxTerminalCols = 240;
inline constexpr std::uint16_t kDefaultTerminalCols = 100;
inline constexpr std::uint16_t kMinTerminalRows = 8;
inline constexpr std::uint16_t kMaxTerminalRows = 80;
inline constexpr std::uint16_t kDefaultTerminalRows = 30;

struct TerminalSpawnRequest {
  std::string profile;
  std::optional<std::string> tovrin_session_id;
  std::optional<std::string> cwd;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  TerminalTabKind kind = TerminalTabKind::kUser;
};

// Trimmed; 400 "{label} is required" when blank, 400 "{label} may only
// contain letters, numbers, underscores, and dashes" for a leading "-" or any
// character but ASCII letters, digits, "_" and "-".
ApiValue<std::string> validate_tui_identifier(std::string_view value, std::string_view label);

// No cwd (or a blank one): the profile home as it is. Otherwise the trimmed
// path must be absolute, hold no NUL and no ".." component, exist, be a
// folder, and resolve (links followed) inside the resolved home: 400s, and
// 403 for a folder outside the home. The result is the resolved path.
ApiValue<std::filesystem::path> validate_terminal_cwd(const std::optional<std::string>& cwd,
                                                      const std::filesystem::path& profile_home);

// The requested size clamped to its range; the default when none was asked.
std::uint16_t clamp_terminal_cols(std::optional<std::uint16_t> cols);
std::uint16_t clamp_terminal_rows(std::optional<std::uint16_t> rows);

// The arguments after the executable.
std::vector<std::string> terminal_arguments(const std::string& profile, const std::optional<std::string>& resume);

// Reuses a running terminal of the same profile, resume id and kind, or
// starts one: the limit of six, the working folder and the disk check
// first; the child, its registration, its reader and the tab file's save
// after. A start that fails once the child runs stops it again and leaves
// nothing registered.
boost::asio::awaitable<ApiValue<TerminalSessionPtr>> spawn_terminal_session(TerminalServicePtr service,
                                                                            TerminalSpawnRequest request);

}  // namespace ombrel::terminals
