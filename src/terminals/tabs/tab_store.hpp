#pragma once

// The tab file, terminal-tabs.json: the operator's user tabs (id, agent,
// resumed session, working folder, redacted scrollback, last change) and the
// selected tab, kept across restarts. It is written from a snapshot of the
// live terminals merged with what the file already holds, so a tab without
// a live terminal (a restored tab) stays until it is closed. Agent-mirror
// tabs are never stored. The registry's saves keep what they wrote in memory
// (TerminalTabsCache), so a save reads and parses the file only when someone
// else has replaced it since.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <time.h>

#include "core/time/clock.hpp"
#include "core/time/time.hpp"
#include "core/error.hpp"
#include "json/codec.hpp"

namespace ombrel::terminals {

class TerminalTabRegistry;

enum class TerminalTabKind { kUser, kAgentMirror };

struct TerminalTabMeta {
  std::string id;
  TerminalTabKind kind = TerminalTabKind::kUser;
  std::string agent_id;
  std::optional<std::string> tovrin_session_id;
  std::string cwd;
  std::string scrollback;
  core::DateTime updated_at;
};

struct TerminalTabsFile {
  std::optional<std::string> selected_tab_id;
  std::vector<TerminalTabMeta> tabs;
};

// Never fails: an unreadable or malformed file, or one whose top level is no
// object, has no selection and no tabs; an entry that does not decode, is not
// a user tab, or has a blank id or agent is dropped alone. The selection is
// trimmed (none when blank); entries keep their stored text and file order.
// An entry without updatedAt takes `clock`'s time of the load.
TerminalTabsFile load_terminal_tabs_file(const std::filesystem::path& path, const core::Clock& clock);

// The file's text: two-space indentation, "[]" for no tabs, no final newline.
std::string serialize_terminal_tabs_file(const TerminalTabsFile& file);
// The same text in `out`, replacing what it held; its capacity is reused.
void serialize_terminal_tabs_file(const TerminalTabsFile& file, std::string& out);

// Which file a path named when it was looked at: a replacement (a new inode)
// or a rewrite in place (size, modification or change time) differs.
struct TabsFileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  friend bool operator==(const TabsFileStamp& a, const TabsFileStamp& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
           a.ctime.tv_nsec == b.ctime.tv_nsec;
  }
};

// What the registry's last save wrote, and the file it became. A save whose
// path still names that file merges with `written` instead of loading it;
// any other writer (another process, a hand edit, a direct
// write_terminal_tabs_file) leaves a different stamp, and the file is read
// again. `spare` (the save before) and `text` are kept for their memory: the
// next save copies the live tabs into `spare`'s strings and writes its text
// into `text`, so a save allocates nothing when the tabs have not grown.
// Guarded by TerminalTabRegistry::persist_mutex.
struct TerminalTabsCache {
  std::optional<TabsFileStamp> stamp;
  std::filesystem::path path;
  TerminalTabsFile written;
  TerminalTabsFile spare;
  std::string text;
};

// Copies of the user tabs of `metas`, in order.
std::vector<TerminalTabMeta> collect_user_tab_metas(const std::vector<TerminalTabMeta>& metas);

// Merges and writes: the live user tabs, then the stored tabs that are
// neither live nor `excluded`; selected is the live selection when it names
// a written tab, else the stored one when it does, else none. Written
// atomically, mode 0600. Failure: 500 "failed to persist terminal tabs: ...".
// Callers serialise writers (TerminalTabRegistry::persist does).
core::Result<void> write_terminal_tabs_file(const std::filesystem::path& path, const std::vector<TerminalTabMeta>& live,
                                            const std::optional<std::string>& live_selected,
                                            const std::optional<std::string>& excluded, const core::Clock& clock);

// Snapshots the registry's live tabs and selection and writes them.
core::Result<void> persist_terminal_tabs(TerminalTabRegistry& registry, const std::filesystem::path& path,
                                         const core::Clock& clock);
core::Result<void> persist_terminal_tabs_excluding(TerminalTabRegistry& registry, const std::filesystem::path& path,
                                                   const std::string& excluded, const core::Clock& clock);

}  // namespace ombrel::terminals

template <>
struct ombrel::json::Choice<ombrel::terminals::TerminalTabKind> {
  using E = ombrel::terminals::TerminalTabKind;
  static constexpr Spelling<E> spellings[] = {{E::kUser, "user"}, {E::kAgentMirror, "agent-mirror"}};
};

OMBREL_JSON_DECLARE_CODEC(ombrel::terminals::TerminalTabMeta);
