#include "tasks/activity/activity_ingest.hpp"

#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "runs/output_summary.hpp"
#include "core/text/text.hpp"
#include "json/writer.hpp"
#include "redaction/registry.hpp"
#include "store/app_store.hpp"

namespace ombrel::tasks {

namespace {

using Json = nlohmann::json;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::optional<std::string> trimmed_text(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string_view text = core::trim(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Lower-case ASCII letters and digits; every run of anything else one "_".
std::string type_slug(std::string_view raw) {
  std::string slug;
  bool gap = false;
  for (char c : raw) {
    if (is_ascii_alnum(c)) {
      if (gap && !slug.empty()) slug.push_back('_');
      gap = false;
      slug.push_back(core::ascii_lower(c));
    } else {
      gap = true;
    }
  }
  return slug.empty() ? std::string("milestone") : slug;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool has_key_with(const Json& event, std::initializer_list<std::string_view> words) {
  return object_has_key_containing(event, std::span<const std::string_view>(words.begin(), words.size()));
}

bool is_private_key(std::string_view key) {
  const std::string lower = core::ascii_lower(key);
  return lower == "content" || lower.ends_with("_content") ||
         contains_any(lower, {"secret", "token", "password", "api_key", "apikey", "authorization", "cookie",
                              "credential", "reasoning", "analysis", "prompt"});
}

// The provider key prefix counts only where a token starts: "sk-live" and
// "(sk-..." are keys, the same letters inside "task-42" or "disk-full" are
// not.
bool has_key_prefix_at_token_start(std::string_view lower) {
  for (std::size_t at = lower.find("sk-"); at != std::string_view::npos; at = lower.find("sk-", at + 1)) {
    if (at == 0 || !is_ascii_alnum(lower[at - 1])) return true;
  }
  return false;
}

std::string compact_text(const Json& value) {
  std::string text;
  json::Writer(text).value(value);
  return text;
}

// The masked payload, replaced by a preview when its text is too long.
Json bounded_payload(const Json& event) {
  Json payload = redact_task_activity_payload(event);
  std::string text;
  try {
    text = compact_text(payload);
  } catch (const std::exception&) {
    return Json{{"serialization_error", true}};
  }
  if (core::count_scalars(text) <= kMaxPayloadChars) return payload;
  return Json{{"preview", std::string(core::truncate_scalars(text, kMaxPayloadChars))}, {"truncated", true}};
}

std::string event_summary(const Json& payload, std::string_view type) {
  static constexpr std::string_view kNames[] = {"summary", "message", "phase"};
  std::string chosen = first_text_field(payload, kNames).value_or(std::string(type));
  std::string summary = redact_task_activity_text(chosen);
  if (core::count_scalars(summary) <= kMaxSummaryChars) return summary;
  std::string cut(core::truncate_scalars(summary, kMaxSummaryChars));
  cut += "...";
  return cut;
}

Json report_envelope(const Json& body) {
  Json envelope = Json::object();
  for (std::string_view name : {"provider", "model", "phase", "status", "source"}) {
    if (auto it = body.find(name); it != body.end()) envelope[std::string(name)] = *it;
  }
  if (!envelope.contains("source")) envelope["source"] = std::string(kDefaultActivitySource);
  return envelope;
}

std::vector<Json> report_events(const Json& body, const Json& envelope) {
  std::vector<Json> events;
  if (auto it = body.find("events"); it != body.end() && it->is_array()) {
    const std::size_t n = std::min(it->size(), kMaxEventsPerReport);
    events.reserve(n);
    for (std::size_t i = 0; i < n; ++i) events.push_back(normalize_task_activity_event((*it)[i], envelope));
  } else {
    events.push_back(normalize_task_activity_event(body, envelope));
  }
  return events;
}

struct RunFields {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> phase;
  std::optional<std::string> status;
};

RunFields run_fields_of(const Json& payload) {
  if (!payload.is_object()) return {};
  return {trimmed_text(payload, "provider"), trimmed_text(payload, "model"), trimmed_text(payload, "phase"),
          trimmed_text(payload, "status")};
}

void apply_event_to_run(records::TaskActivityRun& run, const RunFields& f, std::uint64_t event_id,
                        const core::DateTime& now) {
  if (f.provider) run.provider = f.provider;
  if (f.model) run.model = f.model;
  if (f.status) {
    run.status = *f.status;
    if (records::is_final_task_activity_status(run.status)) {
      run.completed_at = now;
    } else {
      run.completed_at.reset();
    }
  }
  if (f.phase) run.phase = *f.phase;
  run.updated_at = now;
  run.last_event_id = event_id;
  if (run.event_count != std::numeric_limits<std::uint64_t>::max()) ++run.event_count;
}

// Folds one event into its run and list, creating either when absent.
void store_event(store::AppStore& store, const std::string& key, const records::TaskActivityEvent& event,
                 const RunFields& fields, const core::DateTime& now) {
  auto [run_it, new_run] = store.task_activity_runs.try_emplace(key);
  auto& run = run_it->second;
  if (new_run) {
    run.task_id = event.task_id;
    run.router_run_id = event.router_run_id;
    run.status = "running";
    run.phase = "running";
    run.started_at = now;
  }
  apply_event_to_run(run, fields, event.event_id, now);

  auto [list_it, new_list] = store.task_activity_events.try_emplace(key);
  auto& list = list_it->second;
  list.push_back(event);
  if (list.size() > kMaxEventsPerRun) {
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxEventsPerRun));
  }
  if (new_run || new_list) store.task_activity_index.note_key(event.task_id, key);
  store.task_activity_index.note_event_id(event.event_id);
}

}  // namespace

core::Result<std::string> validate_task_activity_id(std::string_view label, std::string_view value) {
  const std::string_view id = core::trim(value);
  const bool ok = !id.empty() && id.size() <= kMaxTaskActivityIdBytes && core::is_valid_utf8(id) &&
                  id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
                  id.find("..") == std::string_view::npos && !core::contains_control(id) &&
                  records::check_task_activity_id(id, label).has_value();
  if (!ok) {
    return core::fail("invalid " + std::string(label) + " for task activity bridge", core::ErrorCode::invalid_input);
  }
  return std::string(id);
}

std::optional<std::string> first_text_field(const Json& value, std::span<const std::string_view> names) {
  if (!value.is_object()) return std::nullopt;
  for (auto name : names) {
    if (auto text = trimmed_text(value, name)) return text;
  }
  return std::nullopt;
}

bool object_has_key_containing(const Json& value, std::span<const std::string_view> words) {
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items()) {
    const std::string lower = core::ascii_lower(key);
    for (auto w : words) {
      if (lower.find(w) != std::string::npos) return true;
    }
  }
  return false;
}

Json normalize_task_activity_event(Json event, const Json& envelope) {
  if (!event.is_object()) {
    Json wrapped = Json::object();
    wrapped["value"] = std::move(event);
    for (const auto& [key, member] : envelope.items()) wrapped[key] = member;
    return wrapped;
  }
  for (const auto& [key, member] : envelope.items()) {
    if (!event.contains(key)) event[key] = member;
  }
  if (!event.contains("raw_event_type")) {
    if (auto raw = first_text_field(event, kRawTypeNames)) event["raw_event_type"] = std::move(*raw);
  }
  return event;
}

std::string classify_task_activity_event(const Json& event) {
  const std::string slug = type_slug(first_text_field(event, kRawTypeNames).value_or("milestone"));
  const std::string phase = core::ascii_lower(event.is_object() ? trimmed_text(event, "phase").value_or("") : "");
  const std::optional<std::string> status = event.is_object() ? trimmed_text(event, "status") : std::nullopt;
  if (contains_any(slug, {"error", "failed"}) || phase.find("error") != std::string::npos ||
      (status && core::ascii_lower(*status) == "failed") || has_key_with(event, {"error", "exception", "stderr"})) {
    return "error";
  }
  if (contains_any(slug, {"verification", "verify"}) || phase.find("verification") != std::string::npos ||
      has_key_with(event, {"verification"})) {
    return "verification";
  }
  if (slug.find("test") != std::string::npos || phase.find("test") != std::string::npos ||
      has_key_with(event, {"test"})) {
    return "test";
  }
  if (contains_any(slug, {"exec", "command"}) || has_key_with(event, {"command", "cmd", "argv"})) return "command";
  if (contains_any(slug, {"tool", "function_call"}) || has_key_with(event, {"tool", "function"})) return "tool";
  if (status || contains_any(slug, {"status", "completed"})) return "status";
  if (!phase.empty() || contains_any(slug, {"phase", "turn_started"})) return "phase";
  return slug;
}

Json redact_task_activity_payload(const Json& value) {
  if (value.is_string()) return redact_task_activity_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    const std::size_t n = std::min(value.size(), kMaxPayloadArrayItems);
    for (std::size_t i = 0; i < n; ++i) out.push_back(redact_task_activity_payload(value[i]));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) {
      out[key] = is_private_key(key) ? Json(std::string(kRedactedValue)) : redact_task_activity_payload(member);
    }
    return out;
  }
  return value;
}

std::string redact_task_activity_text(std::string_view text) {
  const std::string lower = core::ascii_lower(text);
  if (contains_any(lower, {"authorization:", "bearer ", "api_key=", "token=", "password="}) ||
      has_key_prefix_at_token_start(lower)) {
    return std::string(kRedactedValue);
  }
  return redaction::redact_text(runs::display_safe_excerpt(text), redaction::PathPolicy::None, true).text;
}

core::Result<std::vector<records::TaskActivityEvent>> ingest_task_activity(
    store::AppStore& store, std::string_view task_id, const Json& body, const core::DateTime& now) {
  auto task = validate_task_activity_id("task_id", task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  auto raw_run = first_text_field(body, kRunIdNames);
  if (!raw_run) return core::fail(std::string(kRunIdRequired), core::ErrorCode::invalid_input);
  auto run_id = validate_task_activity_id("router_run_id", *raw_run);
  if (!run_id) return std::unexpected(std::move(run_id.error()));

  const std::string key = records::task_activity_run_key(*task, *run_id);
  std::vector<records::TaskActivityEvent> stored;
  for (Json& event : report_events(body, report_envelope(body))) {
    records::TaskActivityEvent e;
    e.type = classify_task_activity_event(event);
    e.payload = bounded_payload(event);
    const RunFields fields = run_fields_of(e.payload);
    e.phase = fields.phase;
    e.provider = fields.provider;
    e.summary = event_summary(e.payload, e.type);
    e.created_at = now;
    e.event_id = store.task_activity_index.next_event_id();
    e.task_id = *task;
    e.router_run_id = *run_id;
    store_event(store, key, e, fields, now);
    stored.push_back(std::move(e));
  }
  return stored;
}

}  // namespace ombrel::tasks
