#include "sessions/discovery/native_import.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "store/app_store.hpp"
#include "tovrin/final_answer.hpp"
#include "tovrin/native/native_classify.hpp"
#include "tovrin/files/native_files.hpp"
#include "tovrin/native/native_previews.hpp"
#include "tovrin/native/native_resolve.hpp"
#include "tovrin/native/native_state_db.hpp"

namespace ombrel::sessions {

namespace {

using records::Message;
using records::Session;

const tovrin::NativeDoc* member(const tovrin::NativeDoc& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

std::optional<core::DateTime> file_mtime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto tp = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return core::DateTime::from_time_point(tp);
}

// "session_id", else "id", trimmed and non-empty; else the file name's stem
// without leading "session_" repetitions.
std::optional<std::string> transcript_native_id(const tovrin::NativeDoc& doc, const std::string& path) {
  if (doc.is_object()) {
    const tovrin::NativeDoc* key = member(doc, "session_id");
    if (!key) key = member(doc, "id");
    if (key) {
      if (key->is_string()) {
        std::string_view trimmed = core::trim(key->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
  }
  const std::string stem = std::filesystem::path(path).stem().string();
  if (!core::is_valid_utf8(stem)) return std::nullopt;
  std::string_view rest = stem;
  while (rest.starts_with("session_")) rest.remove_prefix(8);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

core::Error not_importable(const std::string& path) {
  return {fmt::format("Native session could not be imported: {}", path), core::ErrorCode::invalid_input};
}

void read_transcript(PreparedNativeImport& out, const core::DateTime& now, const core::Clock& clock,
                     const core::DiagOutput& diag) {
  const std::string& path = *out.transcript_path;
  auto bytes = tovrin::read_platform_file(path, tovrin::kMaxPlatformFileBytes, diag);
  if (!bytes) {
    diag.line(fmt::format("[sessions] Failed to read native session {}: {}", path,
                          "not a readable regular file within the size limit"));
    out.transcript_failure = not_importable(path);
    return;
  }
  if (!core::is_valid_utf8(*bytes)) {
    diag.line(fmt::format("[sessions] Skipping non-UTF-8 native session {} (binary or corrupted)", path));
    out.transcript_failure = not_importable(path);
    return;
  }
  auto parsed = json::parse_ordered(*bytes);
  if (!parsed) {
    diag.line(fmt::format("[sessions] Skipping malformed native session {}: {}", path, parsed.error().text()));
    out.transcript_failure = not_importable(path);
    return;
  }
  const tovrin::NativeDoc& doc = *parsed;
  auto native_id = transcript_native_id(doc, path);
  if (!native_id) {
    out.transcript_failure = not_importable(path);
    return;
  }
  const bool cron = tovrin::detect_cron_metadata(*native_id, path, doc);
  const bool mixed = cron && tovrin::has_human_turn_after_cron(doc);

  const auto mtime = file_mtime(path);
  const auto latest = tovrin::latest_message_time(doc);
  auto first_time = [&](std::initializer_list<std::string_view> before, std::initializer_list<std::string_view> after) {
    for (auto key : before) {
      if (auto t = tovrin::parse_native_timestamp(member(doc, key))) return *t;
    }
    if (latest) return *latest;
    for (auto key : after) {
      if (auto t = tovrin::parse_native_timestamp(member(doc, key))) return *t;
    }
    if (mtime) return *mtime;
    return now;
  };

  Session s;
  s.name = tovrin::native_session_title(*native_id, doc);
  s.agent_id = tovrin::agent_for_profile_name(out.profile);
  s.created_at = first_time({"session_start", "created_at", "last_updated", "updated_at"}, {});
  s.updated_at = first_time({"last_updated", "updated_at"}, {"session_start", "created_at"});
  s.archived = false;
  s.tovrin_session_id = *native_id;
  s.source = std::string(tovrin::kNativeSessionSource);
  s.profile = out.profile;
  s.native_path = path;
  s.automation = cron && !mixed;
  s.automation_origin = cron;
  s.mixed_automation = mixed;

  // The newest element time wins; on equal times the later element.
  if (const tovrin::NativeDoc* messages = member(doc, "messages"); messages && messages->is_array()) {
    std::optional<core::DateTime> best;
    const tovrin::NativeDoc* best_message = nullptr;
    for (const auto& m : *messages) {
      auto t = tovrin::native_message_timestamp(m);
      if (!t) continue;
      if (!best || *t >= *best) {
        best = t;
        best_message = &m;
      }
    }
    if (best) {
      s.last_message_at = best;
      s.last_message_role = std::string(tovrin::role_name(tovrin::native_role(*best_message)));
    }
  }

  const std::string ref = tovrin::native_session_ref(out.profile, out.session_id);
  out.transcript_messages = tovrin::convert_native_messages(doc, ref, tovrin::native_session_timestamps(doc, path, clock));
  out.transcript_session = std::move(s);
}

}  // namespace

PreparedNativeImport read_native_import(std::string_view reference, const core::DateTime& now,
                                        const tovrin::Layout& layout, tovrin::ProfileRoutesCache& routes,
                                        const core::Clock& clock, const core::DiagOutput& diag) {
  PreparedNativeImport out;
  out.reference = std::string(reference);
  auto parsed = tovrin::parse_native_session_id(reference);
  if (!parsed) {
    out.failure =
        core::Error{fmt::format("Invalid native session reference: {}", reference), core::ErrorCode::invalid_input};
    return out;
  }
  out.profile = std::string(parsed->profile);
  out.session_id = std::string(parsed->session_id);

  for (const auto& location : tovrin::list_state_db_paths_in(layout.home(), std::nullopt)) {
    if (location.profile != out.profile) continue;
    out.db_record = tovrin::build_native_session_record(location.profile, location.agent_id, location.path, out.session_id,
                                                        routes, clock);
    out.db_agent_id = location.agent_id;
    break;
  }
  if (out.db_record) return out;

  out.transcript_path = tovrin::find_native_transcript_path_in(layout.home(), out.profile, out.session_id, diag);
  if (!out.transcript_path) {
    out.failure = core::Error{fmt::format("Native session not found: {}", reference), core::ErrorCode::not_found};
    return out;
  }
  read_transcript(out, now, clock, diag);
  return out;
}

ApiResult<Session> import_native_session(store::AppStore& store, PreparedNativeImport prepared) {
  if (prepared.failure) return std::unexpected(std::move(*prepared.failure));

  if (prepared.db_record) {
    tovrin::NativeSessionRecord& record = *prepared.db_record;
    Session session = std::move(record.session);
    if (record.native_source) session.source = *record.native_source;
    if (auto it = store.sessions.find(session.id); it != store.sessions.end()) {
      const Session& stored = it->second;
      session.name = stored.name;
      session.archived = stored.archived;
      session.pinned = stored.pinned;
      session.provider_override = stored.provider_override;
      session.model_override = stored.model_override;
      session.model_switched_at = stored.model_switched_at;
    }
    store.messages.insert_or_assign(session.id, std::move(record.messages));
    store.sessions.insert_or_assign(session.id, session);
    session.agent_id = prepared.db_agent_id;
    return session;
  }

  // A transcript imported before is answered from the store, whether it is
  // found by its platform id or by its file (a file whose own id differs from
  // the reference's would otherwise be copied again on every call).
  const std::string& path = *prepared.transcript_path;
  for (const auto& [id, stored] : store.sessions) {
    const bool same_native = stored.tovrin_session_id == prepared.session_id &&
                             stored.profile.value_or(std::string(tovrin::kDefaultProfileName)) == prepared.profile;
    if (same_native || stored.native_path == path) return stored;
  }
  if (prepared.transcript_failure) return std::unexpected(std::move(*prepared.transcript_failure));
  if (!prepared.transcript_session) {
    return std::unexpected(core::Error{fmt::format("Native session has no importable messages: {}", path),
                                       core::ErrorCode::invalid_input});
  }
  Session session = std::move(*prepared.transcript_session);
  session.id = core::uuid_v4();
  for (auto& m : prepared.transcript_messages) m.session_id = session.id;
  session.message_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(prepared.transcript_messages.size(), std::numeric_limits<std::uint32_t>::max()));
  store.messages.insert_or_assign(session.id, std::move(prepared.transcript_messages));
  store.sessions.insert_or_assign(session.id, session);
  return session;
}

}  // namespace ombrel::sessions
