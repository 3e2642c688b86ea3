#include "cron/write.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/fs.hpp"
#include "cron/job_file.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"

namespace ombrel::cron {

namespace {

using Json = nlohmann::json;

// A new job file gets the permissions the platform's own writes give it
// under the usual umask.
constexpr mode_t kNewJobFileMode = 0644;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

template <class T>
Json optional_value(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json optional_time(const std::optional<core::DateTime>& t) { return t ? Json(cron_time_text(*t)) : Json(nullptr); }

// The entry's member of `key` kept when it has one (null included); set to
// `fallback` otherwise.
void keep_or(Json& entry, std::string_view key, Json fallback) {
  auto it = entry.find(key);
  if (it == entry.end()) entry.emplace(std::string(key), std::move(fallback));
}

// The entry's member of `key` when it holds a value other than null.
const Json* present_value(const Json& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return nullptr;
  return &*it;
}

// Whether a member already holds the value (compared without building a
// JSON value for it).
bool holds(const Json& member, const Json& value) { return member == value; }
bool holds(const Json& member, std::nullptr_t) { return member.is_null(); }
bool holds(const Json& member, bool value) { return member.is_boolean() && member.get<bool>() == value; }
bool holds(const Json& member, std::string_view value) {
  return member.is_string() && *member.get_ptr<const std::string*>() == value;
}
bool holds(const Json& member, const std::string& value) { return holds(member, std::string_view(value)); }
bool holds(const Json& member, const char* value) { return holds(member, std::string_view(value)); }
bool holds(const Json& member, const std::vector<std::string>& value) {
  if (!member.is_array() || member.size() != value.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!holds(member[i], value[i])) return false;
  }
  return true;
}

// Sets `key` to `value`. A member that holds it already is left as it is:
// most fields of an entry are unchanged from one write to the next, and an
// untouched member costs no allocation.
template <class T>
void put(Json& entry, std::string_view key, T&& value) {
  auto it = entry.find(key);
  if (it == entry.end()) {
    entry.emplace(std::string(key), Json(std::forward<T>(value)));
  } else if (!holds(*it, value)) {
    *it = Json(std::forward<T>(value));
  }
}

// A text member, or null when there is none.
void put(Json& entry, std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    put(entry, key, *value);
  } else {
    put(entry, key, nullptr);
  }
}

Json cron_schedule_object(const std::string& text) {
  return Json{{"display", text}, {"expr", text}, {"kind", "cron"}};
}

// The text the listing shows for a schedule value of the file: the value
// taken as the reader takes it (a string "expr" first, then "minutes" in the
// 32-bit range, else kept as it is).
std::string shown_schedule(const Json& value) {
  if (value.is_string()) return *value.get_ptr<const std::string*>();
  if (value.is_object()) {
    auto expr = value.find("expr");
    if (expr != value.end() && expr->is_string()) return *expr->get_ptr<const std::string*>();
    auto minutes = value.find("minutes");
    if (minutes != value.end() && minutes->is_number_unsigned() && minutes->get<std::uint64_t>() <= UINT32_MAX) {
      return cron_schedule_text(records::TovrinIntervalSchedule{minutes->get<std::uint32_t>()});
    }
  }
  return cron_schedule_text(records::TovrinOtherSchedule{value});
}

// Sets "schedule" over the entry's own; true when the file's schedule no
// longer says what the store holds, so its next run has to be computed anew.
bool set_schedule(Json& entry, const records::CronJob& job) {
  const Json* current = present_value(entry, "schedule");
  if (!current) {
    put(entry, "schedule", cron_schedule_object(job.schedule));
    return false;
  }
  if (shown_schedule(*current) != job.schedule) {
    put(entry, "schedule", cron_schedule_object(job.schedule));
    return true;
  }
  bool bare_expr = current->is_object() && !current->contains("kind") && current->contains("expr");
  if (current->is_string() || bare_expr) put(entry, "schedule", cron_schedule_object(job.schedule));
  return false;
}

// `was_disabled`: the entry said "enabled": false before the store's value
// was written over it.
void set_state(Json& entry, const records::CronJob& job, bool was_disabled) {
  if (!job.enabled) {
    put(entry, "state", "paused");
  } else if (was_disabled) {
    // Enabled again: the pause the disabling left behind ends with it.
    put(entry, "state", "scheduled");
    put(entry, "paused_at", nullptr);
    put(entry, "paused_reason", nullptr);
    return;
  } else {
    keep_or(entry, "state", "scheduled");
  }
  keep_or(entry, "paused_at", nullptr);
  keep_or(entry, "paused_reason", nullptr);
}

Json status_of(const records::CronJob& job) {
  const auto& status = job.last_status;
  if (status && (*status == "ok" || *status == "success" || *status == "succeeded")) return *status;
  if (job.consecutive_errors != 0 || job.last_error) return "error";
  if (job.last_run) return "ok";
  return optional_value(status);
}

// The platform's run state: what the file records wins over the store's
// copy, which may be older than the scheduler's last pass.
void set_run_state(Json& entry, const records::CronJob& job, bool schedule_changed) {
  auto keep = [&](std::string_view key, auto fallback) {
    if (!present_value(entry, key)) put(entry, key, fallback());
  };
  if (schedule_changed) {
    put(entry, "next_run_at", nullptr);
  } else {
    keep("next_run_at", [&] { return optional_time(job.next_run); });
  }
  keep("last_run_at", [&] { return optional_time(job.last_run); });
  keep("created_at", [&] { return Json(cron_time_text(job.created_at)); });
  // Redacted with every other diagnostic member when the document is written.
  keep("last_error", [&] { return optional_value(job.last_error); });
  keep("last_status", [&] { return status_of(job); });
}

Json monitor_state_of(const records::CronJob& job) {
  if (!job.monitor_state) return nullptr;
  return Json{{"last_changed_at", optional_value(job.monitor_state->last_changed_at)},
              {"last_output_hash", optional_value(job.monitor_state->last_output_hash)}};
}

void set_job_fields(Json& entry, const records::CronJob& job) {
  put(entry, "id", job.id);
  put(entry, "name", job.name);
  put(entry, "prompt", job.command);
  put(entry, "agent_id", job.agent_id);
  put(entry, "profile", job.profile ? job.profile : job.agent_id);
  put(entry, "enabled", job.enabled);
  put(entry, "schedule_display", job.schedule);
  keep_or(entry, "repeat", Json{{"completed", 0}, {"times", nullptr}});
  put(entry, "model", job.model);
  put(entry, "provider", job.provider);
  keep_or(entry, "base_url", nullptr);
  put(entry, "deliver", job.delivery_mode.value_or("local"));
  keep_or(entry, "origin", nullptr);
  if (job.skills.empty()) {
    put(entry, "skill", nullptr);
  } else {
    put(entry, "skill", job.skills.front());
  }
  put(entry, "skills", job.skills);
  put(entry, "enabled_toolsets", job.enabled_toolsets);
  put(entry, "script", job.script);
  put(entry, "no_agent", job.no_agent);
  put(entry, "context_from", job.context_from);
  if (job.attach_to_session) {
    put(entry, "attach_to_session", *job.attach_to_session);
  } else {
    entry.erase("attach_to_session");
  }
  put(entry, "monitor_script", job.monitor_script);
  put(entry, "monitor_url", job.monitor_url);
  if (!entry.contains("monitor_state")) put(entry, "monitor_state", monitor_state_of(job));
  put(entry, "workdir", job.workdir);
}

// The entry of `job` built over `entry`: the file's entry for its id (taken
// over) or an empty object.
void build_entry_in_place(Json& entry, const records::CronJob& job, const core::Clock& clock) {
  if (!entry.is_object()) entry = Json::object();
  const Json* enabled = present_value(entry, "enabled");
  bool was_disabled = enabled && *enabled == Json(false);
  set_job_fields(entry, job);
  bool schedule_changed = set_schedule(entry, job);
  set_state(entry, job, was_disabled);
  set_run_state(entry, job, schedule_changed);
  put(entry, "updated_at", cron_time_text(core::DateTime::from_time_point(clock.wall_now())));
}

// The file's document: {"jobs": []} when there is none; an error text when
// it exists and cannot be read or parsed. `text` is left holding the file's
// bytes (its buffer is reused for the output).
std::expected<Json, std::string> read_job_document(const std::string& path, std::string& text) {
  auto read = core::read_file(path, kCronFileReadLimit);
  if (!read) {
    if (read.error().code == core::ErrorCode::not_found) return Json{{"jobs", Json::array()}};
    return std::unexpected(read.error().message);
  }
  text = std::move(*read);
  auto document = json::parse(text);
  if (!document) return std::unexpected(std::string("the file is not one JSON document"));
  return std::move(*document);
}

// The mode of the file being replaced, or the new-file mode.
mode_t job_file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kNewJobFileMode;
  return st.st_mode & 07777;
}

const std::string* id_of(const Json& element) {
  if (!element.is_object()) return nullptr;
  auto id = element.find("id");
  return id != element.end() && id->is_string() ? id->get_ptr<const std::string*>() : nullptr;
}

// The document to write, built from the file's (taken over): each writable
// job's entry is built over the file's entry for its id, moved out of the
// old list rather than copied.
Json build_document(Json old, const std::vector<records::CronJob>& writable, const std::optional<std::string>& removed_id,
                    const core::Clock& clock) {
  Json old_jobs = Json::array();
  if (old.is_object()) {
    auto it = old.find("jobs");
    if (it != old.end() && it->is_array()) old_jobs = std::move(*it);
  } else {
    old = Json::object();
  }
  // Sorted by pointer: the records themselves are large to move.
  std::vector<const records::CronJob*> order;
  order.reserve(writable.size());
  for (const records::CronJob& job : writable) order.push_back(&job);
  std::stable_sort(order.begin(), order.end(), [](const records::CronJob* a, const records::CronJob* b) {
    return a->name != b->name ? a->name < b->name : a->id < b->id;
  });
  // Every lookup is made before any entry moves (the keys view the entries'
  // own ids). Of entries sharing an id, the last is the one built over.
  std::unordered_map<std::string_view, Json*> index;
  index.reserve(old_jobs.size());
  for (Json& element : old_jobs) {
    if (const std::string* id = id_of(element)) index[*id] = &element;
  }
  std::vector<Json*> bases;
  bases.reserve(writable.size());
  std::unordered_set<std::string_view> written;
  written.reserve(writable.size() + 1);
  if (removed_id) written.insert(*removed_id);
  for (const records::CronJob* job : order) {
    written.insert(job->id);
    auto found = index.find(job->id);
    bases.push_back(found == index.end() ? nullptr : found->second);
  }
  // Entries the store does not know stay, in their order, after its own.
  std::vector<Json*> carried;
  for (Json& element : old_jobs) {
    const std::string* id = id_of(element);
    if (!id || !written.contains(*id)) carried.push_back(&element);
  }
  Json jobs = Json::array();
  jobs.get_ref<Json::array_t&>().reserve(writable.size() + carried.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    Json entry = bases[i] ? std::move(*bases[i]) : Json::object();
    build_entry_in_place(entry, *order[i], clock);
    jobs.push_back(std::move(entry));
  }
  for (Json* element : carried) jobs.push_back(std::move(*element));
  put(old, "jobs", std::move(jobs));
  put(old, "updated_at", cron_time_text(core::DateTime::from_time_point(clock.wall_now())));
  return old;
}

// Redacts below diagnostic keys in place.
void redact_diagnostic_fields_in_place(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) redact_diagnostic_fields_in_place(element);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, member] : value.items()) {
    if (is_diagnostic_key(key)) {
      member = redaction::redact_json_strings(std::move(member), redaction::PathPolicy::Label);
    } else {
      redact_diagnostic_fields_in_place(member);
    }
  }
}

// Redacts `value` in place, pretty-prints it into `buffer` (its old bytes
// dropped, its storage reused) and replaces the file.
std::expected<void, std::string> write_redacted(const std::string& path, Json& value, mode_t mode,
                                                std::string& buffer) {
  buffer.clear();
  try {
    redact_diagnostic_fields_in_place(value);
    json::Writer writer(buffer, json::Layout::pretty);
    writer.value(value);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected("Failed to serialize redacted JSON: " + std::string(e.what()));
  }
  auto written = core::write_file_atomic(path, buffer, mode);
  if (!written) return std::unexpected("Failed to write redacted JSON: " + written.error().message);
  return {};
}

}  // namespace

bool is_writable_cron_job(const records::CronJob& job) {
  return job.source != records::kCronSourceTovrinProfile && !job.read_only;
}

std::string cron_time_text(const core::DateTime& t) { return core::format_time_text(t); }

bool is_diagnostic_key(std::string_view key) {
  return key == "error" || key == "output" || ends_with(key, "_error") || ends_with(key, "_output") ||
         ends_with(key, "_reason") || key.find("diagnostic") != std::string_view::npos;
}

Json redact_diagnostic_fields(const Json& value) {
  Json out = value;
  redact_diagnostic_fields_in_place(out);
  return out;
}

std::expected<void, std::string> write_redacted_json_file(const std::string& path, Json value, mode_t mode) {
  std::string buffer;
  return write_redacted(path, value, mode, buffer);
}

Json build_cron_job_entry(const records::CronJob& job, const Json* existing, const core::Clock& clock) {
  Json entry = existing && existing->is_object() ? *existing : Json::object();
  build_entry_in_place(entry, job, clock);
  return entry;
}

std::expected<void, http::ApiError> write_cron_job_change(std::string_view agent_home,
                                                          std::vector<records::CronJob> writable,
                                                          const std::optional<std::string>& removed_id,
                                                          const core::Clock& clock) {
  std::string dir = join_cron_path(agent_home, "cron");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(http::ApiError{500, "Failed to create cron dir: " + ec.message()});
  std::string path = join_cron_path(dir, "jobs.json");
  std::string buffer;
  auto old = read_job_document(path, buffer);
  if (!old) {
    return std::unexpected(
        http::ApiError{500, "Failed to write cron jobs file: existing job file could not be read: " + old.error()});
  }
  Json document = build_document(std::move(*old), writable, removed_id, clock);
  auto written = write_redacted(path, document, job_file_mode(path), buffer);
  if (!written) return std::unexpected(http::ApiError{500, "Failed to write cron jobs file: " + written.error()});
  return {};
}

}  // namespace ombrel::cron
