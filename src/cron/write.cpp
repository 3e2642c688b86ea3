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

// E's member of `key` when E has one (null included); `fallback` otherwise.
Json existing_or(const Json* existing, std::string_view key, Json fallback) {
  if (existing) {
    auto it = existing->find(key);
    if (it != existing->end()) return *it;
  }
  return fallback;
}

// E's member of `key` when it holds a value other than null.
const Json* existing_value(const Json* existing, std::string_view key) {
  if (!existing) return nullptr;
  auto it = existing->find(key);
  if (it == existing->end() || it->is_null()) return nullptr;
  return &*it;
}

Json cron_schedule_object(const std::string& text) {
  return Json{{"display", text}, {"expr", text}, {"kind", "cron"}};
}

// The text the listing shows for a schedule value of the file: the value
// taken as the reader takes it (a string "expr" first, then "minutes" in the
// 32-bit range, else kept as it is).
std::string shown_schedule(const Json& value) {
  if (value.is_object()) {
    auto expr = value.find("expr");
    auto minutes = value.find("minutes");
    bool has_expr = expr != value.end() && expr->is_string();
    if (!has_expr && minutes != value.end() && minutes->is_number_unsigned() &&
        minutes->get<std::uint64_t>() <= UINT32_MAX) {
      return cron_schedule_text(records::TovrinIntervalSchedule{minutes->get<std::uint32_t>()});
    }
  }
  return cron_schedule_text(records::TovrinOtherSchedule{value});
}

// Sets "schedule"; true when the file's schedule no longer says what the
// store holds, so its next run has to be computed anew.
bool set_schedule(Json& entry, const records::CronJob& job, const Json* existing) {
  const Json* current = existing_value(existing, "schedule");
  if (!current) {
    entry["schedule"] = cron_schedule_object(job.schedule);
    return false;
  }
  if (shown_schedule(*current) != job.schedule) {
    entry["schedule"] = cron_schedule_object(job.schedule);
    return true;
  }
  bool bare_expr = current->is_object() && !current->contains("kind") && current->contains("expr");
  if (current->is_string() || bare_expr) entry["schedule"] = cron_schedule_object(job.schedule);
  return false;
}

void set_state(Json& entry, const records::CronJob& job, const Json* existing) {
  if (!job.enabled) {
    entry["state"] = "paused";
  } else if (const Json* was = existing_value(existing, "enabled"); was && *was == Json(false)) {
    // Enabled again: the pause the disabling left behind ends with it.
    entry["state"] = "scheduled";
    entry["paused_at"] = nullptr;
    entry["paused_reason"] = nullptr;
    return;
  } else {
    entry["state"] = existing_or(existing, "state", "scheduled");
  }
  entry["paused_at"] = existing_or(existing, "paused_at", nullptr);
  entry["paused_reason"] = existing_or(existing, "paused_reason", nullptr);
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
void set_run_state(Json& entry, const records::CronJob& job, const Json* existing, bool schedule_changed) {
  auto keep = [&](std::string_view key, Json fallback) {
    const Json* value = existing_value(existing, key);
    entry[std::string(key)] = value ? *value : std::move(fallback);
  };
  if (schedule_changed) {
    entry["next_run_at"] = nullptr;
  } else {
    keep("next_run_at", optional_time(job.next_run));
  }
  keep("last_run_at", optional_time(job.last_run));
  keep("created_at", cron_time_text(job.created_at));
  // Redacted with every other diagnostic member when the document is written.
  keep("last_error", optional_value(job.last_error));
  keep("last_status", status_of(job));
}

Json monitor_state_of(const records::CronJob& job, const Json* existing) {
  if (existing && existing->contains("monitor_state")) return existing->at("monitor_state");
  if (!job.monitor_state) return nullptr;
  return Json{{"last_changed_at", optional_value(job.monitor_state->last_changed_at)},
              {"last_output_hash", optional_value(job.monitor_state->last_output_hash)}};
}

void set_job_fields(Json& entry, const records::CronJob& job, const Json* existing) {
  entry["id"] = job.id;
  entry["name"] = job.name;
  entry["prompt"] = job.command;
  entry["agent_id"] = optional_value(job.agent_id);
  entry["profile"] = job.profile ? Json(*job.profile) : optional_value(job.agent_id);
  entry["enabled"] = job.enabled;
  entry["schedule_display"] = job.schedule;
  entry["repeat"] = existing_or(existing, "repeat", Json{{"completed", 0}, {"times", nullptr}});
  entry["model"] = optional_value(job.model);
  entry["provider"] = optional_value(job.provider);
  entry["base_url"] = existing_or(existing, "base_url", nullptr);
  entry["deliver"] = job.delivery_mode.value_or("local");
  entry["origin"] = existing_or(existing, "origin", nullptr);
  entry["skill"] = job.skills.empty() ? Json(nullptr) : Json(job.skills.front());
  entry["skills"] = job.skills;
  entry["enabled_toolsets"] = job.enabled_toolsets;
  entry["script"] = optional_value(job.script);
  entry["no_agent"] = job.no_agent;
  entry["context_from"] = job.context_from;
  if (job.attach_to_session) {
    entry["attach_to_session"] = *job.attach_to_session;
  } else {
    entry.erase("attach_to_session");
  }
  entry["monitor_script"] = optional_value(job.monitor_script);
  entry["monitor_url"] = optional_value(job.monitor_url);
  entry["monitor_state"] = monitor_state_of(job, existing);
  entry["workdir"] = optional_value(job.workdir);
}

// The file's document: {"jobs": []} when there is none; an error text when
// it exists and cannot be read or parsed.
std::expected<Json, std::string> read_job_document(const std::string& path) {
  auto text = core::read_file(path, kCronFileReadLimit);
  if (!text) {
    if (text.error().code == core::ErrorCode::not_found) return Json{{"jobs", Json::array()}};
    return std::unexpected(text.error().message);
  }
  Json document = Json::parse(*text, nullptr, false);
  if (document.is_discarded()) return std::unexpected(std::string("the file is not one JSON document"));
  return document;
}

// The mode of the file being replaced, or the new-file mode.
mode_t job_file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kNewJobFileMode;
  return st.st_mode & 07777;
}

// The document to write, built from the file's (taken over).
Json build_document(Json old, std::vector<records::CronJob>& writable, const std::optional<std::string>& removed_id,
                    const core::Clock& clock) {
  Json old_jobs = Json::array();
  if (old.is_object()) {
    auto it = old.find("jobs");
    if (it != old.end() && it->is_array()) old_jobs = std::move(*it);
  } else {
    old = Json::object();
  }
  auto id_of = [](const Json& element) -> const std::string* {
    if (!element.is_object()) return nullptr;
    auto id = element.find("id");
    return id != element.end() && id->is_string() ? id->get_ptr<const std::string*>() : nullptr;
  };
  std::unordered_map<std::string, Json*> index;
  for (Json& element : old_jobs) {
    if (const std::string* id = id_of(element)) index[*id] = &element;
  }
  std::stable_sort(writable.begin(), writable.end(), [](const records::CronJob& a, const records::CronJob& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  std::unordered_set<std::string> written;
  if (removed_id) written.insert(*removed_id);
  for (const records::CronJob& job : writable) written.insert(job.id);
  // Entries the store does not know stay, in their order, after its own.
  Json carried = Json::array();
  for (Json& element : old_jobs) {
    const std::string* id = id_of(element);
    if (!id || !written.contains(*id)) carried.push_back(std::move(element));
  }
  Json jobs = Json::array();
  for (const records::CronJob& job : writable) {
    auto found = index.find(job.id);
    jobs.push_back(build_cron_job_entry(job, found == index.end() ? nullptr : found->second, clock));
  }
  for (Json& element : carried) jobs.push_back(std::move(element));
  old["jobs"] = std::move(jobs);
  old["updated_at"] = cron_time_text(core::DateTime::from_time_point(clock.wall_now()));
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
  std::string text;
  try {
    redact_diagnostic_fields_in_place(value);
    text = value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected("Failed to serialize redacted JSON: " + std::string(e.what()));
  }
  auto written = core::write_file_atomic(path, text, mode);
  if (!written) return std::unexpected("Failed to write redacted JSON: " + written.error().message);
  return {};
}

Json build_cron_job_entry(const records::CronJob& job, const Json* existing, const core::Clock& clock) {
  Json entry = existing && existing->is_object() ? *existing : Json::object();
  set_job_fields(entry, job, existing);
  bool schedule_changed = set_schedule(entry, job, existing);
  set_state(entry, job, existing);
  set_run_state(entry, job, existing, schedule_changed);
  entry["updated_at"] = cron_time_text(core::DateTime::from_time_point(clock.wall_now()));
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
  auto old = read_job_document(path);
  if (!old) {
    return std::unexpected(
        http::ApiError{500, "Failed to write cron jobs file: existing job file could not be read: " + old.error()});
  }
  Json document = build_document(std::move(*old), writable, removed_id, clock);
  auto written = write_redacted_json_file(path, std::move(document), job_file_mode(path));
  if (!written) return std::unexpected(http::ApiError{500, "Failed to write cron jobs file: " + written.error()});
  return {};
}

}  // namespace ombrel::cron
