#include "tovrin/native/native_previews.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "tovrin/native/native_classify.hpp"
#include "tovrin/files/native_files.hpp"
#include "tovrin/native_text.hpp"

namespace ombrel::tovrin {

using records::Message;
using records::MessageRole;

namespace {

bool is_visible(const Message& m) {
  return (m.role == MessageRole::user || m.role == MessageRole::assistant) && !core::trim(m.content).empty();
}

}  // namespace

std::optional<std::string> build_native_session_preview(const Message& message) {
  if (message.role != MessageRole::user && message.role != MessageRole::assistant) return std::nullopt;
  if (is_cron_prompt(message.content)) return std::nullopt;
  std::string source = message.content;
  if (auto parsed = json::parse_ordered(message.content)) {
    if (auto text = response_item_text(*parsed)) source = std::move(*text);
  }
  const std::string cleaned = redact_secrets_in_text(sanitize_agent_output(source).text);
  std::string joined;
  std::string_view rest = cleaned;
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view line = core::trim(rest.substr(0, nl));
    if (!line.empty()) {
      if (!joined.empty()) joined += ' ';
      joined += line;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string_view prefix = core::truncate_scalars(joined, kPreviewChars);
  if (core::trim(prefix).empty()) return std::nullopt;
  if (prefix.size() == joined.size()) return joined;
  return std::string(prefix) + "\u2026";
}

std::optional<core::DateTime> native_session_recorded_time(const NativeDoc& transcript, std::string_view path) {
  auto member = [&](std::string_view key) -> const NativeDoc* {
    if (!transcript.is_object()) return nullptr;
    auto it = transcript.find(key);
    return it == transcript.end() ? nullptr : &*it;
  };
  if (auto t = parse_native_timestamp(member("last_updated"))) return *t;
  if (auto t = parse_native_timestamp(member("updated_at"))) return *t;
  if (auto t = latest_message_time(transcript)) return *t;
  if (auto t = parse_native_timestamp(member("session_start"))) return *t;
  if (auto t = parse_native_timestamp(member("created_at"))) return *t;
  struct stat st{};
  if (!path.empty() && ::stat(std::string(path).c_str(), &st) == 0) {
    auto tp = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return core::DateTime::from_time_point(tp);
  }
  return std::nullopt;
}

core::DateTime native_session_timestamps(const NativeDoc& transcript, std::string_view path,
                                         const core::Clock& clock) {
  if (auto recorded = native_session_recorded_time(transcript, path)) return *recorded;
  return core::DateTime::from_time_point(clock.wall_now());
}

bool native_session_has_content(const records::Session& session, const core::DiagOutput& diag,
                                const std::vector<Message>* stored_messages) {
  const bool native = session.source == "native-tovrin" || session.native_path || session.id.starts_with("native:");
  if (!native) return true;
  if (session.native_path) {
    const std::string& path = *session.native_path;
    for (std::string_view suffix : {".db", ".db-wal", ".sqlite", ".sqlite3"}) {
      if (path.ends_with(suffix)) return true;
    }
    auto text = read_platform_file(path, kMaxPlatformFileBytes, diag);
    if (!text) return true;
    auto parsed = json::parse_ordered(*text);
    if (!parsed) return true;
    const std::string ref = fmt::format("native:{}:{}", session.profile.value_or("default"),
                                        session.tovrin_session_id.value_or(session.id));
    // The count reads roles and texts, never times: a transcript without
    // one needs no clock.
    auto stats = native_transcript_stats(*parsed, ref,
                                         native_session_recorded_time(*parsed, path).value_or(core::DateTime{}));
    if (!stats.valid) return true;
    return stats.count > 0;
  }
  if (!stored_messages) return true;
  for (const auto& m : *stored_messages) {
    if (is_visible(m)) return true;
  }
  return false;
}

void refresh_session_models(records::Session& session, const std::vector<Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == MessageRole::assistant && it->model) {
      session.actual_model = it->model;
      break;
    }
  }
  session.effective_model = session.model_override ? session.model_override : session.actual_model;
}

}  // namespace ombrel::tovrin
