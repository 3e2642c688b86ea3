#include "terminals/tabs/tab_store.hpp"

#include <exception>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "core/time/clock.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "terminals/shell/session.hpp"

namespace ombrel::terminals {
namespace {
// Stands for a missing updatedAt until the load gives it the clock's time:
// no text reads as a moment this far past a leap second.
constexpr core::DateTime kMissingTime{std::chrono::sys_seconds{}, 2'000'000'000u};
core::DateTime missing_time() { return kMissingTime; }
}  // namespace
}  // namespace ombrel::terminals

template <>
struct ombrel::json::Record<ombrel::terminals::TerminalTabMeta> {
  using T = ombrel::terminals::TerminalTabMeta;
  static constexpr std::string_view name = "TerminalTabMeta";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::kind>("kind"),
      field<&T::agent_id>("agentId").or_default(),
      field<&T::tovrin_session_id>("tovrinSessionId"),
      field<&T::cwd>("cwd").or_default(),
      field<&T::scrollback>("scrollback").or_default(),
      field<&T::updated_at>("updatedAt").or_default_with<&ombrel::terminals::missing_time>(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::terminals::TerminalTabMeta);

namespace ombrel::terminals {

namespace {

// A hand-edited file could be anything; six tabs of 64 KiB scrollback are
// far below this.
constexpr std::size_t kMaxTabsFileBytes = 64 * 1024 * 1024;

bool blank(std::string_view text) { return core::trim(text).empty(); }

// The members of the top-level object that matter, read with the pull
// reader so that one bad entry (a repeated key, a wrong type) drops that
// entry alone.
TerminalTabsFile read_tabs_document(std::string_view text, const core::Clock& clock) {
  TerminalTabsFile out;
  json::Reader reader(text);
  if (reader.peek() != '{') return {};
  reader.enter_object();
  std::vector<TerminalTabMeta> tabs;
  bool first = true;
  while (reader.next_member(first)) {
    first = false;
    std::string key;
    reader.read_string(key);
    reader.read_colon();
    if (key == "selectedTabId") {
      out.selected_tab_id.reset();
      if (reader.peek() == '"') {
        std::string value;
        reader.read_string(value);
        std::string_view trimmed = core::trim(value);
        if (!trimmed.empty()) out.selected_tab_id = std::string(trimmed);
      } else {
        reader.skip_value();
      }
    } else if (key == "tabs") {
      tabs.clear();
      if (reader.peek() != '[') {
        reader.skip_value();
        continue;
      }
      reader.enter_array();
      bool first_element = true;
      while (reader.next_element(first_element)) {
        first_element = false;
        auto span = reader.capture_value();
        auto entry = json::from_text<TerminalTabMeta>(text.substr(span.begin, span.end - span.begin));
        if (entry) tabs.push_back(std::move(*entry));
      }
      reader.leave_array();
    } else {
      reader.skip_value();
    }
  }
  reader.leave_object();
  reader.finish();
  for (auto& tab : tabs) {
    if (tab.kind != TerminalTabKind::kUser || blank(tab.id) || blank(tab.agent_id)) continue;
    if (tab.updated_at == kMissingTime) {
      tab.updated_at =
          core::DateTime::from_time_point(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
    }
    out.tabs.push_back(std::move(tab));
  }
  return out;
}

void write_pretty_string(std::string& out, std::string_view text) { json::append_quoted(out, text); }

}  // namespace

TerminalTabsFile load_terminal_tabs_file(const std::filesystem::path& path, const core::Clock& clock) {
  auto text = core::read_file(path, kMaxTabsFileBytes);
  if (!text) return {};
  try {
    return read_tabs_document(*text, clock);
  } catch (...) {
    // The reader's faults: the file is not the JSON it should be.
    return {};
  }
}

std::string serialize_terminal_tabs_file(const TerminalTabsFile& file) {
  std::string out;
  serialize_terminal_tabs_file(file, out);
  return out;
}

void serialize_terminal_tabs_file(const TerminalTabsFile& file, std::string& out) {
  // Room for the scrollbacks up front: regrowing a string of several
  // hundred kilobytes copies it and faults in fresh pages each time.
  std::size_t estimate = 64;
  for (const auto& tab : file.tabs) {
    estimate += 256 + tab.id.size() + tab.agent_id.size() + tab.cwd.size() + tab.scrollback.size() +
                (tab.tovrin_session_id ? tab.tovrin_session_id->size() : 0);
  }
  out.clear();
  out.reserve(estimate);
  out += "{\n  \"selectedTabId\": ";
  if (file.selected_tab_id) {
    write_pretty_string(out, *file.selected_tab_id);
  } else {
    out += "null";
  }
  out += ",\n  \"tabs\": ";
  if (file.tabs.empty()) {
    out += "[]";
  } else {
    out += "[";
    bool first = true;
    for (const auto& tab : file.tabs) {
      out += first ? "\n    {\n" : ",\n    {\n";
      first = false;
      auto member = [&out](std::string_view key, bool last, auto&& write_value) {
        out += "      ";
        write_pretty_string(out, key);
        out += ": ";
        write_value();
        out += last ? "\n" : ",\n";
      };
      member("id", false, [&] { write_pretty_string(out, tab.id); });
      member("kind", false, [&] { write_pretty_string(out, json::choice_text(tab.kind)); });
      member("agentId", false, [&] { write_pretty_string(out, tab.agent_id); });
      member("tovrinSessionId", false, [&] {
        if (tab.tovrin_session_id) {
          write_pretty_string(out, *tab.tovrin_session_id);
        } else {
          out += "null";
        }
      });
      member("cwd", false, [&] { write_pretty_string(out, tab.cwd); });
      member("scrollback", false, [&] { write_pretty_string(out, tab.scrollback); });
      member("updatedAt", true, [&] { write_pretty_string(out, core::format_rfc3339(tab.updated_at)); });
      out += "    }";
    }
    out += "\n  ]";
  }
  out += "\n}";
}

std::vector<TerminalTabMeta> collect_user_tab_metas(const std::vector<TerminalTabMeta>& metas) {
  std::vector<TerminalTabMeta> out;
  for (const auto& meta : metas) {
    if (meta.kind == TerminalTabKind::kUser) out.push_back(meta);
  }
  return out;
}

namespace {

// Appends to `next` (holding the live user tabs) the stored tabs that are
// neither live nor `excluded`, and sets the selection: the live one when it
// names a written tab, else the stored one when it does.
void merge_stored_tabs(TerminalTabsFile& next, const std::optional<std::string>& live_selected,
                       const TerminalTabsFile& stored, const std::optional<std::string>& excluded) {
  std::unordered_set<std::string> live_ids;
  for (const auto& tab : next.tabs) live_ids.insert(tab.id);
  for (const auto& tab : stored.tabs) {
    if (live_ids.contains(tab.id) || (excluded && tab.id == *excluded)) continue;
    next.tabs.push_back(tab);
  }
  auto names_tab = [&](const std::optional<std::string>& id) {
    if (!id) return false;
    for (const auto& tab : next.tabs) {
      if (tab.id == *id) return true;
    }
    return false;
  };
  next.selected_tab_id.reset();
  if (names_tab(live_selected)) {
    next.selected_tab_id = live_selected;
  } else if (names_tab(stored.selected_tab_id)) {
    next.selected_tab_id = stored.selected_tab_id;
  }
}

core::Result<void> write_tabs_text(const std::filesystem::path& path, std::string_view text) {
  auto failed = [](std::string_view message) {
    return std::unexpected(
        core::Error{"failed to persist terminal tabs: " + std::string(message), core::ErrorCode::unspecified});
  };
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return failed(ec.message());
  }
  // The scrollback is what the operator's terminals showed: the file is
  // private whatever the umask.
  if (auto written = core::write_file_atomic(path, text, 0600); !written) return failed(written.error().message);
  return {};
}

std::optional<TabsFileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return TabsFileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace

core::Result<void> write_terminal_tabs_file(const std::filesystem::path& path, const std::vector<TerminalTabMeta>& live,
                                            const std::optional<std::string>& live_selected,
                                            const std::optional<std::string>& excluded, const core::Clock& clock) {
  TerminalTabsFile next;
  next.tabs = collect_user_tab_metas(live);
  merge_stored_tabs(next, live_selected, load_terminal_tabs_file(path, clock), excluded);
  return write_tabs_text(path, serialize_terminal_tabs_file(next));
}

namespace {

// Copies the live user tabs into `slots`, reusing the strings already there:
// a save copies every scrollback, and fresh copies of a few hundred
// kilobytes each time cost more in page faults than the file's write.
bool snapshot_live_tabs(TerminalTabRegistry& registry, std::vector<TerminalTabMeta>& slots) {
  std::size_t used = 0;
  bool ok = registry.tabs.run([&](auto& tabs) {
    for (const auto& [id, session] : tabs) {
      if (used == slots.size()) slots.emplace_back();
      bool copied = false;
      session->state.run([&](const TerminalSessionState& st) {
        if (st.meta.kind != TerminalTabKind::kUser) return;
        slots[used] = st.meta;
        copied = true;
      });
      if (copied) ++used;
    }
  });
  slots.resize(used);
  return ok;
}

// The last save's tabs when `path` still names the file it wrote; else the
// file as it is now, in `loaded`.
const TerminalTabsFile& stored_tabs(const TerminalTabsCache& cache, const std::filesystem::path& path,
                                    TerminalTabsFile& loaded, const core::Clock& clock) {
  if (cache.stamp && cache.path == path && stamp_of(path) == cache.stamp) return cache.written;
  loaded = load_terminal_tabs_file(path, clock);
  return loaded;
}

core::Result<void> persist_with(TerminalTabRegistry& registry, const std::filesystem::path& path,
                                const std::optional<std::string>& excluded, const core::Clock& clock) {
  // The snapshot is taken under the same lock as the write, so a save never
  // overwrites a newer snapshot with an older one.
  std::lock_guard serial(registry.persist_mutex);
  TerminalTabsCache& cache = registry.persisted;
  TerminalTabsFile next = std::move(cache.spare);
  if (!snapshot_live_tabs(registry, next.tabs))
    return std::unexpected(api_error(core::ErrorCode::unspecified, kTabRegistryPoisoned));
  TerminalTabsFile loaded;
  const TerminalTabsFile& stored = stored_tabs(cache, path, loaded, clock);
  merge_stored_tabs(next, selected_tab_id_snapshot(registry), stored, excluded);
  serialize_terminal_tabs_file(next, cache.text);
  auto written = write_tabs_text(path, cache.text);
  if (!written) {
    // The file may or may not have been replaced: the next save reads it.
    cache.stamp.reset();
    cache.spare = std::move(next);
    return written;
  }
  cache.stamp = stamp_of(path);
  cache.path = path;
  cache.spare = std::exchange(cache.written, std::move(next));
  return {};
}

}  // namespace

core::Result<void> persist_terminal_tabs(TerminalTabRegistry& registry, const std::filesystem::path& path,
                                         const core::Clock& clock) {
  return persist_with(registry, path, std::nullopt, clock);
}

core::Result<void> persist_terminal_tabs_excluding(TerminalTabRegistry& registry, const std::filesystem::path& path,
                                                   const std::string& excluded, const core::Clock& clock) {
  return persist_with(registry, path, excluded, clock);
}

}  // namespace ombrel::terminals
