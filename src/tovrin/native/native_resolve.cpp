#include "tovrin/native/native_resolve.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "store/paths.hpp"
#include "tovrin/native/native_classify.hpp"
#include "tovrin/files/native_files.hpp"
#include "tovrin/native/native_messages.hpp"
#include "tovrin/native/native_previews.hpp"
#include "tovrin/native/native_records.hpp"
#include "tovrin/native/native_state_db.hpp"
#include "tovrin/state/session_refs.hpp"
#include "tovrin/state/state_db.hpp"

namespace ombrel::tovrin {

using records::Message;

namespace {

bool is_id_part(std::string_view part) {
  if (part.empty() || part.front() == '.') return false;
  for (char c : part) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only letters, digits, "-" and "_", not starting with ".": a reference that
// passes cannot name a path outside the transcript folder.
bool has_row(core::SqliteDb& db, std::string_view sql, std::string_view reference) {
  auto stmt = db.prepare(sql);
  if (!stmt || !stmt->bind_text(1, reference)) return false;
  const auto row = stmt->step();
  return row && *row;
}

// In whole seconds and their nanoseconds: a nanosecond time point ends in
// 2262, and a native timestamp may lie beyond it.
std::int64_t millis_of(const core::DateTime& t) {
  return t.seconds.time_since_epoch().count() * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000);
}

std::int64_t seconds_of(const core::DateTime& t) { return t.seconds.time_since_epoch().count(); }

std::string merge_key(const Message& m) {
  std::string key(1, static_cast<char>('0' + static_cast<int>(m.role)));
  key += core::trim(m.content);
  return key;
}

}  // namespace

bool native_session_exists(std::string_view profile_home, std::string_view reference) {
  const std::string_view r = core::trim(reference);
  if (!is_chat_session_id(r) || !has_session_file_name_form(r)) return false;
  // A path with a NUL byte would name another file to the system calls.
  if (profile_home.find('\0') != std::string_view::npos) return false;
  const std::filesystem::path sessions_dir = Layout::transcripts_dir(profile_home);
  for (const auto& candidate : list_profile_session_files(sessions_dir, r)) {
    if (is_regular_file(candidate.string())) return true;
  }
  const std::string path = Layout::state_db(profile_home);
  if (!is_regular_file(path)) return false;
  auto db = StateDb::open(path, StateDb::Use::kLookup);
  if (!db) return false;
  return has_row(*db, "SELECT 1 FROM sessions WHERE id = ?1 LIMIT 1", r) ||
         has_row(*db, "SELECT 1 FROM messages WHERE session_id = ?1 LIMIT 1", r);
}

std::optional<NativeSessionId> parse_native_session_id(std::string_view reference) {
  std::size_t first = reference.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = reference.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (reference.find(':', second + 1) != std::string_view::npos) return std::nullopt;
  if (reference.substr(0, first) != "native") return std::nullopt;
  std::string_view profile = reference.substr(first + 1, second - first - 1);
  std::string_view id = reference.substr(second + 1);
  if (!is_id_part(profile) || !is_id_part(id)) return std::nullopt;
  return NativeSessionId{profile, id};
}

std::string agent_for_profile_name(std::string_view profile) {
  return profile == kDefaultProfileName ? std::string(kDefaultAgentId) : std::string(profile);
}

std::vector<TranscriptDir> transcript_candidate_dirs(std::string_view home, const core::DiagOutput& diag) {
  const std::string root = store::join_path(home, ".tovrin");
  std::vector<TranscriptDir> out;
  out.push_back({std::string(kDefaultProfileName), std::string(kDefaultAgentId), store::join_path(root, "sessions")});
  const std::string profiles = store::join_path(root, "profiles");
  DIR* dir = ::opendir(profiles.c_str());
  if (!dir) {
    int err = errno;
    if (err != ENOENT) {
      diag.line(
          fmt::format("[sessions] Failed to read Tovrin profiles dir {}: {}", profiles, std::strerror(err)));
    }
    return out;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == ".." || !core::is_valid_utf8(name)) continue;
    std::string profile_dir = store::join_path(profiles, name);
    struct stat st{};
    if (::stat(profile_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back({std::string(name), std::string(name), store::join_path(profile_dir, "sessions")});
  }
  ::closedir(dir);
  return out;
}

std::optional<std::string> find_native_transcript_path_in(std::string_view home, std::string_view profile,
                                                          std::string_view session_id, const core::DiagOutput& diag) {
  for (const auto& candidate : transcript_candidate_dirs(home, diag)) {
    if (candidate.profile != profile) continue;
    for (const std::string& name :
         {fmt::format("session_{}.json", session_id), fmt::format("{}.json", session_id)}) {
      std::string path = store::join_path(candidate.path, name);
      if (is_regular_file(path)) return path;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<Message>> load_native_transcript_messages(std::string_view path, std::string_view profile,
                                                                    std::string_view session_id,
                                                                    const core::Clock& clock,
                                                                    const core::DiagOutput& diag) {
  auto text = read_platform_file(path, kMaxPlatformFileBytes, diag);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  auto parsed = json::parse_ordered(*text);
  if (!parsed) return std::nullopt;
  const std::string ref = native_session_ref(profile, session_id);
  return convert_native_messages(*parsed, ref, native_session_timestamps(*parsed, path, clock));
}

std::optional<std::vector<Message>> resolve_native_session_in(std::string_view home, std::string_view reference,
                                                              ProfileRoutesCache& routes, const core::Clock& clock,
                                                              const core::DiagOutput& diag) {
  auto parsed = parse_native_session_id(reference);
  if (!parsed) return std::nullopt;
  const std::string agent = agent_for_profile_name(parsed->profile);
  for (const auto& location : list_state_db_paths_in(home, agent)) {
    if (location.profile != parsed->profile) continue;
    if (auto record = build_native_session_record(location.profile, location.agent_id, location.path,
                                                  parsed->session_id, routes, clock)) {
      return std::move(record->messages);
    }
    break;
  }
  auto path = find_native_transcript_path_in(home, parsed->profile, parsed->session_id, diag);
  if (!path) return std::nullopt;
  return load_native_transcript_messages(*path, parsed->profile, parsed->session_id, clock, diag);
}

std::vector<Message> merge_native_and_stored_messages(std::vector<Message> native, const std::vector<Message>& stored) {
  std::vector<Message> merged = std::move(native);
  std::vector<bool> claimed(merged.size(), false);
  std::unordered_map<std::string, std::vector<std::size_t>> by_key;
  for (std::size_t i = 0; i < merged.size(); ++i) by_key[merge_key(merged[i])].push_back(i);

  for (const Message& s : stored) {
    const std::string key = merge_key(s);
    std::optional<std::size_t> best;
    std::int64_t best_distance = 0;
    if (auto it = by_key.find(key); it != by_key.end()) {
      for (std::size_t pos : it->second) {
        if (claimed[pos]) continue;
        std::int64_t d = millis_of(merged[pos].created_at) - millis_of(s.created_at);
        if (d < 0) d = -d;
        if (!best || d < best_distance) {
          best = pos;
          best_distance = d;
        }
      }
    }
    if (best) {
      std::int64_t ds = seconds_of(merged[*best].created_at) - seconds_of(s.created_at);
      if (ds < 0) ds = -ds;
      if (ds <= 600) {
        claimed[*best] = true;
        Message& m = merged[*best];
        if (s.provider) m.provider = s.provider;
        if (s.model) m.model = s.model;
        if (s.tool_calls) m.tool_calls = s.tool_calls;
        if (s.execution_details) m.execution_details = s.execution_details;
        if (s.execution_events) m.execution_events = s.execution_events;
        if (s.attachments) m.attachments = s.attachments;
        if (s.client_message_id) m.client_message_id = s.client_message_id;
        continue;
      }
    }
    by_key[key].push_back(merged.size());
    merged.push_back(s);
    claimed.push_back(false);
  }
  // Stable by construction: ties on time and id keep their merged order.
  std::vector<std::size_t> order(merged.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Message& x = merged[a];
    const Message& y = merged[b];
    if (x.created_at != y.created_at) return x.created_at < y.created_at;
    if (x.id != y.id) return x.id < y.id;
    return a < b;
  });
  std::vector<Message> sorted;
  sorted.reserve(merged.size());
  for (std::size_t i : order) sorted.push_back(std::move(merged[i]));
  merged = std::move(sorted);
  return merged;
}

}  // namespace ombrel::tovrin
