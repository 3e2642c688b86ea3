#include "cron/jobs/write.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/files/fs.hpp"
#include "core/stable_sort.hpp"
#include "cron/jobs/job_file.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"
#include "tovrin/layout.hpp"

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

// An object whose members the rules below read and set: each member's place
// is found once, by one walk in key order, and kept in a small sorted table
// that every lookup searches instead of the object's tree (an entry is
// looked up some forty times, and its nodes are rarely in the cache).
class Members {
 public:
  using Place = std::pair<std::string_view, Json::object_t::iterator>;

  // `object` must be an object; `scratch` is reused from entry to entry.
  Members(Json& object, std::vector<Place>& scratch) : members_(object.get_ref<Json::object_t&>()), places_(scratch) {
    places_.clear();
    for (auto it = members_.begin(); it != members_.end(); ++it) places_.emplace_back(it->first, it);
  }

  Json* find(std::string_view key) {
    auto at = lower_bound(key);
    return at != places_.end() && at->first == key ? &at->second->second : nullptr;
  }
  bool contains(std::string_view key) { return find(key) != nullptr; }
  void emplace(std::string_view key, Json value) {
    auto at = lower_bound(key);
    auto hint = at == places_.end() ? members_.end() : at->second;
    auto it = members_.emplace_hint(hint, std::string(key), std::move(value));
    places_.insert(at, Place(it->first, it));
  }
  void erase(std::string_view key) {
    auto at = lower_bound(key);
    if (at == places_.end() || at->first != key) return;
    members_.erase(at->second);
    places_.erase(at);
  }

 private:
  std::vector<Place>::iterator lower_bound(std::string_view key) {
    return std::lower_bound(places_.begin(), places_.end(), key,
                            [](const Place& place, std::string_view k) { return place.first < k; });
  }

  Json::object_t& members_;
  std::vector<Place>& places_;
};

// The entry's member of `key` kept when it has one (null included); set to
// `fallback` otherwise. The value is built only when it is needed.
template <class T>
void keep_or(Members& entry, std::string_view key, T&& fallback) {
  if (!entry.contains(key)) entry.emplace(key, Json(std::forward<T>(fallback)));
}

// The entry's member of `key` when it holds a value other than null.
const Json* present_value(Members& entry, std::string_view key) {
  const Json* member = entry.find(key);
  return member && !member->is_null() ? member : nullptr;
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

template <class T>
constexpr bool kIsText =
    std::is_same_v<std::decay_t<T>, std::string> || std::is_same_v<std::decay_t<T>, std::string_view> ||
    std::is_same_v<std::decay_t<T>, const char*>;

// A text written over a text member reuses its storage.
template <class T>
void assign(Json& member, T&& value) {
  if constexpr (kIsText<T>) {
    if (member.is_string()) {
      *member.get_ptr<std::string*>() = std::string_view(value);
      return;
    }
  }
  member = Json(std::forward<T>(value));
}

// Sets `key` to `value`. A member that holds it already is left as it is:
// most fields of an entry are unchanged from one write to the next, and an
// untouched member costs no allocation.
template <class T>
void put(Members& entry, std::string_view key, T&& value) {
  Json* member = entry.find(key);
  if (!member) {
    entry.emplace(key, Json(std::forward<T>(value)));
  } else if (!holds(*member, value)) {
    assign(*member, std::forward<T>(value));
  }
}

// A text member, or null when there is none.
void put(Members& entry, std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    put(entry, key, *value);
  } else {
    put(entry, key, nullptr);
  }
}

Json cron_schedule_object(const std::string& text) {
  return Json{{"display", text}, {"expr", text}, {"kind", "cron"}};
}

// Whether the listing shows `value`, a schedule value of the file, as
// `shown`: the value taken as the reader takes it (a string "expr" first,
// then "minutes" in the 32-bit range, else kept as it is).
bool shows_schedule(const Json& value, std::string_view shown) {
  if (value.is_string()) return *value.get_ptr<const std::string*>() == shown;
  if (value.is_object()) {
    auto expr = value.find("expr");
    if (expr != value.end() && expr->is_string()) return *expr->get_ptr<const std::string*>() == shown;
    auto minutes = value.find("minutes");
    if (minutes != value.end() && minutes->is_number_unsigned() && minutes->get<std::uint64_t>() <= UINT32_MAX) {
      return cron_schedule_text(records::TovrinIntervalSchedule{minutes->get<std::uint32_t>()}) == shown;
    }
  }
  return cron_schedule_text(records::TovrinOtherSchedule{value}) == shown;
}

// Sets "schedule" over the entry's own; true when the file's schedule no
// longer says what the store holds, so its next run has to be computed anew.
bool set_schedule(Members& entry, const records::CronJob& job) {
  const Json* current = present_value(entry, "schedule");
  if (!current) {
    put(entry, "schedule", cron_schedule_object(job.schedule));
    return false;
  }
  if (!shows_schedule(*current, job.schedule)) {
    put(entry, "schedule", cron_schedule_object(job.schedule));
    return true;
  }
  bool bare_expr = current->is_object() && !current->contains("kind") && current->contains("expr");
  if (current->is_string() || bare_expr) put(entry, "schedule", cron_schedule_object(job.schedule));
  return false;
}

// `was_disabled`: the entry said "enabled": false before the store's value
// was written over it.
void set_state(Members& entry, const records::CronJob& job, bool was_disabled) {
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
void set_run_state(Members& entry, const records::CronJob& job, bool schedule_changed) {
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

void set_job_fields(Members& entry, const records::CronJob& job) {
  put(entry, "id", job.id);
  put(entry, "name", job.name);
  put(entry, "prompt", job.command);
  put(entry, "agent_id", job.agent_id);
  put(entry, "profile", job.profile ? job.profile : job.agent_id);
  put(entry, "enabled", job.enabled);
  put(entry, "schedule_display", job.schedule);
  if (!entry.contains("repeat")) entry.emplace("repeat", Json{{"completed", 0}, {"times", nullptr}});
  put(entry, "model", job.model);
  put(entry, "provider", job.provider);
  keep_or(entry, "base_url", nullptr);
  put(entry, "deliver", job.delivery_mode ? std::string_view(*job.delivery_mode) : std::string_view("local"));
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

// The entry of `job` built over `value`: the file's entry for its id (taken
// over) or an empty object. `now` is the write's time text.
void build_entry_in_place(Json& value, const records::CronJob& job, const std::string& now,
                          std::vector<Members::Place>& scratch) {
  if (!value.is_object()) value = Json::object();
  Members entry(value, scratch);
  const Json* enabled = present_value(entry, "enabled");
  bool was_disabled = enabled && *enabled == Json(false);
  set_job_fields(entry, job);
  bool schedule_changed = set_schedule(entry, job);
  set_state(entry, job, was_disabled);
  set_run_state(entry, job, schedule_changed);
  put(entry, "updated_at", now);
}

std::string now_text(const core::Clock& clock) {
  return cron_time_text(core::DateTime::from_time_point(clock.wall_now()));
}

// The file's document: {"jobs": []} when there is none; an error text when
// it exists and cannot be read or parsed. `text` is left holding the file's
// bytes (its buffer is reused for the output). A memo of these very bytes
// gives up its document, which is what parsing them would give.
std::expected<Json, std::string> read_job_document(const std::string& path, std::string& text, JobFileMemo* memo) {
  auto read = core::read_file(path, kCronFileReadLimit);
  bool remembered = memo && memo->valid && read && *read == memo->bytes;
  if (memo) {
    memo->valid = false;
    if (!remembered) memo->document = Json();
  }
  if (!read) {
    if (read.error().code == core::ErrorCode::not_found) return Json{{"jobs", Json::array()}};
    return std::unexpected(read.error().message);
  }
  text = std::move(*read);
  if (remembered) return std::move(memo->document);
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
  core::stable_sort(order.begin(), order.end(), [](const records::CronJob* a, const records::CronJob* b) {
    return a->name != b->name ? a->name < b->name : a->id < b->id;
  });
  // Every lookup is made before any entry moves (the keys view the entries'
  // own ids). Of entries sharing an id, the last is the one built over.
  auto& old_entries = old_jobs.get_ref<Json::array_t&>();
  std::vector<const std::string*> old_ids;
  old_ids.reserve(old_entries.size());
  std::unordered_map<std::string_view, Json*> index;
  index.reserve(old_entries.size());
  for (Json& element : old_entries) {
    old_ids.push_back(id_of(element));
    if (old_ids.back()) index[*old_ids.back()] = &element;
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
  for (std::size_t i = 0; i < old_entries.size(); ++i) {
    if (!old_ids[i] || !written.contains(*old_ids[i])) carried.push_back(&old_entries[i]);
  }
  // One time for the whole write: every entry it changes and the document
  // say the same instant.
  const std::string now = now_text(clock);
  std::vector<Members::Place> scratch;
  Json jobs = Json::array();
  jobs.get_ref<Json::array_t&>().reserve(writable.size() + carried.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    Json entry = bases[i] ? std::move(*bases[i]) : Json::object();
    build_entry_in_place(entry, *order[i], now, scratch);
    jobs.push_back(std::move(entry));
  }
  for (Json* element : carried) jobs.push_back(std::move(*element));
  Members top(old, scratch);
  put(top, "jobs", std::move(jobs));
  put(top, "updated_at", now);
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

// Writes `value` as Writer::value does, redacting in place every member
// below a diagnostic key just before it is written: one walk of the
// document instead of two.
void write_redacting(json::Writer& writer, Json& value) {
  if (value.is_object()) {
    writer.begin_object();
    for (auto& [key, member] : value.get_ref<Json::object_t&>()) {
      writer.key(key);
      if (!is_diagnostic_key(key)) {
        write_redacting(writer, member);
        continue;
      }
      if (member.is_string() || member.is_structured()) {
        member = redaction::redact_json_strings(std::move(member), redaction::PathPolicy::Label);
      }
      writer.value(member);
    }
    writer.end_object();
  } else if (value.is_array()) {
    writer.begin_array();
    for (Json& element : value.get_ref<Json::array_t&>()) {
      writer.element();
      write_redacting(writer, element);
    }
    writer.end_array();
  } else {
    writer.value(value);
  }
}

// Redacts `value` in place, pretty-prints it into `buffer` (its old bytes
// dropped, its storage reused) and replaces the file.
std::expected<void, std::string> write_redacted(const std::string& path, Json& value, mode_t mode,
                                                std::string& buffer) {
  buffer.clear();
  try {
    json::Writer writer(buffer, json::Layout::pretty);
    write_redacting(writer, value);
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
  std::vector<Members::Place> scratch;
  build_entry_in_place(entry, job, now_text(clock), scratch);
  return entry;
}

core::Result<void> write_cron_job_change(std::string_view agent_home, std::vector<records::CronJob> writable,
                                         const std::optional<std::string>& removed_id, const core::Clock& clock,
                                         JobFileMemo* memo) {
  const tovrin::ProfileHome platform{std::string(agent_home)};
  std::string dir = platform.cron_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(core::Error{"Failed to create cron dir: " + ec.message(), core::ErrorCode::unspecified});
  std::string path = platform.cron_jobs();
  std::string buffer;
  auto old = read_job_document(path, buffer, memo);
  if (!old) {
    return std::unexpected(
        core::Error{"Failed to write cron jobs file: existing job file could not be read: " + old.error(),
                    core::ErrorCode::unspecified});
  }
  Json document = build_document(std::move(*old), writable, removed_id, clock);
  auto written = write_redacted(path, document, job_file_mode(path), buffer);
  if (!written)
    return std::unexpected(
        core::Error{"Failed to write cron jobs file: " + written.error(), core::ErrorCode::unspecified});
  if (memo) {
    // The document was redacted in place before it was printed, so it is
    // what the bytes now in the file parse to.
    memo->bytes = std::move(buffer);
    memo->document = std::move(document);
    memo->valid = true;
  }
  return {};
}

}  // namespace ombrel::cron
