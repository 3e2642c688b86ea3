#include "tovrin/final_answer.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/native/native_classify.hpp"
#include "tovrin/files/native_files.hpp"
#include "tovrin/native/native_messages.hpp"
#include "tovrin/native/native_previews.hpp"
#include "tovrin/native/native_state_db.hpp"
#include "tovrin/native_text.hpp"
#include "tovrin/state/session_refs.hpp"
#include "tovrin/state/state_db.hpp"

namespace ombrel::tovrin {

bool is_unprocessed_request_placeholder(std::string_view text) {
  return core::trim(text) == kUnprocessedRequestPlaceholder;
}

namespace {

namespace fs = std::filesystem;

std::string_view strip_session_prefixes(std::string_view id) {
  while (id.starts_with("session_")) id.remove_prefix(8);
  return id;
}

bool qualifies_as_answer(std::string_view content) {
  std::string_view trimmed = core::trim(content);
  return !trimmed.empty() && trimmed != kSilentAnswer;
}

bool has_json_extension(const fs::path& path) {
  fs::path name = path.filename();
  return name != ".." && !name.stem().empty() && name.extension() == ".json";
}

std::optional<nlohmann::ordered_json> read_session_document(const fs::path& path, const core::DiagOutput& diag) {
  auto text = tovrin::read_platform_file(path.string(), tovrin::kMaxPlatformFileBytes, diag);
  if (!text) return std::nullopt;
  auto parsed = json::parse_ordered(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Whole seconds of a modification time, or none before the epoch.
std::optional<std::int64_t> modified_seconds(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

template <class Json>
bool has_human_turn_after_cron_t(const Json& value) {
  bool cron_seen = false;
  for (const auto& text : tovrin::native_user_texts(value)) {
    if (tovrin::is_cron_prompt(text)) {
      cron_seen = true;
    } else if (cron_seen && tovrin::derive_session_title(text)) {
      return true;
    }
  }
  return false;
}

// The answer message of a converted session, as the session-file stage picks it.
const records::Message* choose_answer(const std::vector<records::Message>& messages, bool scheduled) {
  if (!scheduled) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->role == records::MessageRole::assistant && qualifies_as_answer(it->content)) return &*it;
    }
    return nullptr;
  }
  bool cron_seen = false;
  bool human_seen = false;
  const records::Message* candidate = nullptr;
  for (const auto& message : messages) {
    std::string_view trimmed = core::trim(message.content);
    if (message.role == records::MessageRole::user) {
      if (tovrin::is_cron_prompt(trimmed)) {
        cron_seen = true;
        human_seen = false;
        candidate = nullptr;
      } else if (cron_seen && tovrin::derive_session_title(trimmed)) {
        human_seen = true;
        candidate = nullptr;
      }
    } else if (message.role == records::MessageRole::assistant && human_seen && qualifies_as_answer(trimmed)) {
      candidate = &message;
    }
  }
  return candidate;
}

std::optional<NativeFinalAnswer> answer_from_session_file(std::string_view profile_name, const fs::path& path,
                                                          const core::DiagOutput& diag) {
  auto value = read_session_document(path, diag);
  if (!value) return std::nullopt;
  auto id = session_file_session_id(*value, path);
  if (!id || !is_chat_session_id(*id)) return std::nullopt;
  bool scheduled = tovrin::detect_cron_metadata(*id, path.string(), *value);
  if (scheduled && !has_human_turn_after_cron(*value)) return std::nullopt;
  std::string_view label = profile_name == "kivo" ? std::string_view("default") : profile_name;
  std::string native_id = "native:" + std::string(label) + ":" + *id;
  // Only the chosen message's texts are read, never its time, so a
  // transcript without one needs no clock.
  auto timestamps = tovrin::native_session_recorded_time(*value, path.string()).value_or(core::DateTime{});
  auto messages = tovrin::convert_native_messages(*value, native_id, timestamps);
  const records::Message* chosen = choose_answer(messages, scheduled);
  if (!chosen) return std::nullopt;
  NativeFinalAnswer answer;
  answer.content = std::string(core::trim(chosen->content));
  if (chosen->execution_details) answer.execution_details = std::string(core::trim(*chosen->execution_details));
  answer.reasoning_summary = chosen->reasoning;
  answer.native_session_id = *id;
  answer.source_path = path.string();
  if (answer.content == kUnprocessedRequestPlaceholder) return std::nullopt;
  return answer;
}

// The session file the search reads: the first one named after a candidate
// id. Without one the search reads no file: the newest file of the folder
// may be another chat's turn, whose answer is not this run's.
std::optional<fs::path> choose_session_file(const fs::path& directory,
                                            const std::array<const std::optional<std::string>*, 2>& ids,
                                            std::int64_t since, const core::DiagOutput& diag) {
  for (const auto* id : ids) {
    if (!*id) continue;
    std::string_view trimmed = core::trim(**id);
    if (trimmed.empty() || !is_chat_session_id(trimmed)) continue;
    if (!has_session_file_name_form(trimmed)) continue;
    for (const auto& path : list_profile_session_files(directory, trimmed)) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A file left by an earlier turn of a resumed session holds that
      // turn's answer, not this one's.
      auto seconds = modified_seconds(st);
      if (!seconds || *seconds < since) continue;
      if (is_chat_session_file(path, diag)) return path;
    }
  }
  return std::nullopt;
}

enum class ScanEnd { answer, nothing, cron_without_answer };

struct ScanResult {
  ScanEnd end = ScanEnd::nothing;
  std::optional<NativeFinalAnswer> answer;
};

ScanResult scan_session(core::SqliteDb& db, const std::string& id, std::int64_t since, const std::string& db_path) {
  ScanResult result;
  auto stmt = db.prepare(kSessionRowsSql);
  if (!stmt || !stmt->bind_text(1, id) || !stmt->bind_double(2, static_cast<double>(since))) return result;
  std::optional<std::string> answer;
  std::vector<std::string> details;
  std::vector<std::string> reasoning;
  bool cron_seen = false;
  bool human_seen = false;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto role = stmt->column_text_or_null(0);
    auto content = stmt->column_text_or_null(1);
    auto tool_name = stmt->column_text_or_null(7);
    if (!role || !*role || !content || !tool_name) return result;  // the session is abandoned
    std::string trimmed(core::trim(content->value_or("")));
    bool open = !cron_seen || human_seen;
    if (**role == "user") {
      if (tovrin::is_cron_prompt(trimmed)) {
        answer.reset();
        details.clear();
        human_seen = false;
        cron_seen = true;
      } else if (cron_seen && tovrin::derive_session_title(trimmed)) {
        answer.reset();
        details.clear();
        human_seen = true;
      }
    } else if (**role == "assistant" && open) {
      if (qualifies_as_answer(trimmed)) answer = trimmed;
      auto extracted = row_reasoning_and_details(*stmt);
      if (!extracted) return result;
      if (extracted->reasoning) reasoning.push_back(std::move(*extracted->reasoning));
      for (auto& text : extracted->details) details.push_back(std::move(text));
    } else if (**role == "tool" && open) {
      std::string name = tool_name->value_or("tool");
      std::string cleaned = tovrin::sanitize_native_text(trimmed);
      if (!core::trim(cleaned).empty()) details.push_back("tool:" + name + ":\n" + cleaned);
    }
  }
  if (!answer) {
    result.end = cron_seen ? ScanEnd::cron_without_answer : ScanEnd::nothing;
    return result;
  }
  NativeFinalAnswer found;
  found.content = std::move(*answer);
  found.execution_details = join(details, "\n\n");
  found.native_session_id = id;
  found.source_path = db_path;
  if (!reasoning.empty()) found.reasoning_summary = join(reasoning, "\n\n");
  result.end = ScanEnd::answer;
  result.answer = std::move(found);
  return result;
}

// Read-only and query-only: the finder must never create or change anything
// beside the agent's database (no journal, no WAL), only wait for its lock.
core::SqliteResult<core::SqliteDb> open_for_finder(const std::string& path) {
  return tovrin::StateDb::open(path, tovrin::StateDb::Use::kFinalAnswer);
}

std::optional<NativeFinalAnswer> answer_from_database(const fs::path& profile_home,
                                                      const std::array<const std::optional<std::string>*, 2>& ids,
                                                      std::int64_t since) {
  fs::path path = tovrin::Layout::state_db(profile_home.native());
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::string db_path = path.string();
  auto db = open_for_finder(db_path);
  if (!db) return std::nullopt;

  std::vector<std::string> candidates;
  for (const auto* id : ids) {
    if (!*id) continue;
    std::string trimmed(core::trim(**id));
    if (trimmed.empty() || !is_chat_session_id(trimmed)) continue;
    if (!candidates.empty() && candidates.back() == trimmed) continue;
    candidates.push_back(std::move(trimmed));
  }
  // Without an id of the run's own session nothing is searched: the newest
  // answer of the profile may be another chat's.
  std::optional<NativeFinalAnswer> answer;
  for (const auto& id : candidates) {
    auto scanned = scan_session(*db, id, since, db_path);
    if (scanned.end == ScanEnd::answer) {
      answer = std::move(scanned.answer);
      break;
    }
    if (scanned.end == ScanEnd::cron_without_answer) return std::nullopt;
  }
  if (answer && answer->content == kUnprocessedRequestPlaceholder) return std::nullopt;
  return answer;
}

}  // namespace

std::optional<NativeFinalAnswer> find_latest_assistant_answer(std::string_view profile_name,
                                                              const std::filesystem::path& profile_home,
                                                              const std::optional<std::string>& preferred_id,
                                                              const std::optional<std::string>& alternate_id,
                                                              std::int64_t since, const core::DiagOutput& diag) {
  std::array<const std::optional<std::string>*, 2> ids{&preferred_id, &alternate_id};
  if (auto file = choose_session_file(profile_home / "sessions", ids, since, diag)) {
    if (auto answer = answer_from_session_file(profile_name, *file, diag)) return answer;
  }
  return answer_from_database(profile_home, ids, since);
}

bool is_chat_session_file(const std::filesystem::path& path, const core::DiagOutput& diag) {
  if (!has_json_extension(path)) return false;
  auto value = read_session_document(path, diag);
  if (!value) return false;
  auto id = session_file_session_id(*value, path);
  if (!id || !is_chat_session_id(*id)) return false;
  if (tovrin::detect_cron_metadata(*id, path.string(), *value)) return has_human_turn_after_cron(*value);
  return true;
}

std::optional<std::string> session_file_session_id(const nlohmann::ordered_json& value,
                                                   const std::filesystem::path& path) {
  if (value.is_object()) {
    auto member = value.find("session_id");
    if (member == value.end()) member = value.find("id");
    if (member != value.end() && member->is_string()) {
      std::string_view trimmed = core::trim(member->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  std::string stem = path.stem().string();
  if (!core::is_valid_utf8(stem)) return std::nullopt;
  return std::string(strip_session_prefixes(stem));
}

bool has_human_turn_after_cron(const nlohmann::ordered_json& value) { return has_human_turn_after_cron_t(value); }
bool has_human_turn_after_cron(const nlohmann::json& value) { return has_human_turn_after_cron_t(value); }

std::expected<RowReasoning, core::SqliteError> row_reasoning_and_details(const core::SqliteStatement& row) {
  std::optional<std::string> columns[6];
  for (int i = 0; i < 6; ++i) {
    auto column = row.column_text_or_null(2 + i);
    if (!column) return std::unexpected(column.error());
    columns[i] = std::move(*column);
  }
  std::vector<std::string> parts;
  auto trimmed = [&](int i) { return std::string(core::trim(columns[i].value_or(""))); };
  if (auto reasoning = trimmed(0); !reasoning.empty()) parts.push_back(std::move(reasoning));
  if (auto content = trimmed(1); !content.empty() && std::find(parts.begin(), parts.end(), content) == parts.end()) {
    parts.push_back(std::move(content));
  }
  if (parts.empty()) {
    if (auto text = tovrin::reasoning_text_from_json(trimmed(2))) parts.push_back(std::move(*text));
    if (auto text = tovrin::reasoning_text_from_json(trimmed(3));
        text && std::find(parts.begin(), parts.end(), *text) == parts.end()) {
      parts.push_back(std::move(*text));
    }
  }
  RowReasoning result;
  if (!parts.empty()) result.reasoning = join(parts, "\n\n");
  const std::pair<const char*, int> detail_columns[] = {{"tool_calls", 4}, {"tool_name", 5}};
  for (const auto& [label, index] : detail_columns) {
    if (!columns[index]) continue;
    std::string text = trimmed(index);
    if (!text.empty()) result.details.push_back(std::string(label) + ":\n" + text);
  }
  return result;
}

}  // namespace ombrel::tovrin
