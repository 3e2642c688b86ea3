#include "tasks/activity/activity_queries.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/stable_sort.hpp"
#include "core/text/text.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "store/app_store.hpp"

namespace ombrel::tasks {

namespace {

using Json = nlohmann::json;

std::uint64_t effective_limit(const std::optional<std::uint64_t>& limit) {
  return std::clamp<std::uint64_t>(limit.value_or(kDefaultActivityLimit), 1, kMaxActivityLimit);
}

const records::TaskActivityEventMap::mapped_type* events_under(const store::AppStore& store, const std::string& key) {
  auto it = store.task_activity_events.find(key);
  return it == store.task_activity_events.end() ? nullptr : &it->second;
}

const records::TaskActivityRun* run_under(const store::AppStore& store, const std::string& key) {
  auto it = store.task_activity_runs.find(key);
  return it == store.task_activity_runs.end() ? nullptr : &it->second;
}

// Later updated_at wins; then the later start; then the larger run id.
bool is_later_run(const records::TaskActivityRun& a, const records::TaskActivityRun& b) {
  return std::tie(a.updated_at, a.started_at, a.router_run_id) > std::tie(b.updated_at, b.started_at, b.router_run_id);
}

// The lower-case word the task's status is written as.
std::string_view status_word(records::TaskStatus status) {
  for (const auto& s : json::Choice<records::TaskStatus>::spellings) {
    if (s.value == status && s.use != json::SpellingUse::alias) return s.text;
  }
  return "unknown";
}

std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The payload's own member when it has one (of whatever type), else the
// nested object's.
std::optional<std::uint64_t> progress_count(const Json& payload, const Json* nested, std::string_view name) {
  if (auto it = payload.find(name); it != payload.end()) return non_negative_integer(*it);
  if (nested == nullptr) return std::nullopt;
  if (auto it = nested->find(name); it != nested->end()) return non_negative_integer(*it);
  return std::nullopt;
}

struct TaskEvents {
  const records::TaskActivityEvent* latest_of_run = nullptr;
  std::optional<std::uint64_t> highest_id;
};

TaskEvents task_events(const store::AppStore& store, const std::string& task_id, const records::TaskActivityRun* run) {
  TaskEvents out;
  for (const auto& key : store.task_activity_index.keys_of(task_id)) {
    const auto* list = events_under(store, key);
    if (list == nullptr) continue;
    for (const auto& e : *list) {
      if (e.task_id != task_id) continue;
      if (!out.highest_id || e.event_id > *out.highest_id) out.highest_id = e.event_id;
      if (run && e.router_run_id == run->router_run_id &&
          (!out.latest_of_run || e.event_id > out.latest_of_run->event_id)) {
        out.latest_of_run = &e;
      }
    }
  }
  return out;
}

const records::TaskActivityRun* latest_run(const store::AppStore& store, const std::string& task_id) {
  const records::TaskActivityRun* best = nullptr;
  for (const auto& key : store.task_activity_index.keys_of(task_id)) {
    const auto* run = run_under(store, key);
    if (run == nullptr || run->task_id != task_id) continue;
    if (!best || is_later_run(*run, *best)) best = run;
  }
  return best;
}

void apply_latest_event(TaskProgressSummary& s, const records::TaskActivityEvent& e) {
  s.counts = task_progress_from_payload(e.payload);
  if (!e.payload->is_object()) return;
  if (auto it = e.payload->find("label"); it != e.payload->end() && it->is_string()) {
    std::string_view label = core::trim(it->get_ref<const std::string&>());
    if (!label.empty()) s.label = std::string(label);
  }
}

TaskProgressSummary summarize_one(const store::AppStore& store, const std::string& id, const core::DateTime& now,
                                  std::uint64_t& next_after) {
  TaskProgressSummary s;
  s.task_id = id;
  const records::Task* task = nullptr;
  if (auto it = store.tasks.find(id); it != store.tasks.end()) task = &it->second;
  const records::TaskActivityRun* run = latest_run(store, id);
  const TaskEvents events = task_events(store, id, run);
  if (events.highest_id && *events.highest_id > next_after) next_after = *events.highest_id;

  if (run) {
    s.router_run_id = run->router_run_id;
    s.status = run->status;
    s.phase = run->phase;
    s.updated_at = run->updated_at;
    if (events.latest_of_run) apply_latest_event(s, *events.latest_of_run);
  } else {
    s.status = task ? std::string(status_word(task->status)) : std::string("unknown");
    s.phase = "unknown";
    s.updated_at = task ? task->updated_at : now;
  }
  if (task && task->session_id) s.session_id = task->session_id;
  s.stale = s.status == "running" && core::time_between(s.updated_at, now) > std::chrono::seconds(kStaleAfterSeconds);
  if (s.status == "failed") s.error = std::string(kFailureReported);
  return s;
}

void write_summary(json::Writer& w, const TaskProgressSummary& s) {
  w.begin_object();
  w.plain_key("task_id");
  w.string(s.task_id);
  w.plain_key("router_run_id");
  if (s.router_run_id) {
    w.string(*s.router_run_id);
  } else {
    w.null();
  }
  w.plain_key("status");
  w.string(s.status);
  w.plain_key("phase");
  w.string(s.phase);
  w.plain_key("updated_at");
  w.date_time(s.updated_at);
  if (s.counts) {
    w.plain_key("completed");
    w.unsigned_integer(s.counts->first);
    w.plain_key("total");
    w.unsigned_integer(s.counts->second);
  }
  if (s.label) {
    w.plain_key("label");
    w.string(*s.label);
  }
  if (s.session_id) {
    w.plain_key("session_id");
    w.string(*s.session_id);
  }
  w.plain_key("stale");
  w.boolean(s.stale);
  if (s.error) {
    w.plain_key("error");
    w.string(*s.error);
  }
  w.end_object();
}

template <class T>
void write_records(json::Writer& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) {
    w.element();
    json::append_text(w.buffer(), item);
  }
  w.end_array();
}

}  // namespace

TaskActivityListing select_task_activity(const store::AppStore& store, std::string_view task_id,
                                         const http::TaskActivityQuery& query) {
  TaskActivityListing out;
  const std::string id(task_id);
  const std::uint64_t after = query.after_event_id.value_or(0);
  const auto& run_filter = query.router_run_id;
  const auto& keys = store.task_activity_index.keys_of(id);
  for (const auto& key : keys) {
    const auto* run = run_under(store, key);
    if (run && run->task_id == id && (!run_filter || run->router_run_id == *run_filter)) out.runs.push_back(*run);
  }
  core::stable_sort(out.runs.begin(), out.runs.end(), [](const auto& a, const auto& b) {
    return std::tie(b.started_at, a.router_run_id) < std::tie(a.started_at, b.router_run_id);
  });

  std::vector<const records::TaskActivityEvent*> matched;
  for (const auto& key : keys) {
    const auto* list = events_under(store, key);
    if (list == nullptr) continue;
    for (const auto& e : *list) {
      if (e.task_id == id && e.event_id > after && (!run_filter || e.router_run_id == *run_filter)) {
        matched.push_back(&e);
      }
    }
  }
  const std::uint64_t limit = effective_limit(query.limit);
  out.has_more = matched.size() > limit;
  const std::size_t kept = std::min<std::size_t>(matched.size(), limit);
  std::partial_sort(matched.begin(), matched.begin() + static_cast<std::ptrdiff_t>(kept), matched.end(),
                    [](const auto* a, const auto* b) { return a->event_id < b->event_id; });
  out.events.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.events.push_back(*matched[i]);
  out.next_after_event_id = out.events.empty() ? after : out.events.back().event_id;
  return out;
}

std::string task_activity_listing_json(std::string_view task_id, const TaskActivityListing& listing) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.plain_key("task_id");
  w.string(task_id);
  w.plain_key("runs");
  write_records(w, listing.runs);
  w.plain_key("events");
  write_records(w, listing.events);
  w.plain_key("next_after_event_id");
  w.unsigned_integer(listing.next_after_event_id);
  w.plain_key("has_more");
  w.boolean(listing.has_more);
  w.plain_key("source");
  w.string(kActivityListingSource);
  w.end_object();
  return text;
}

std::vector<std::string> progress_task_ids(std::string_view ids) {
  std::vector<std::string> out;
  while (out.size() < kMaxProgressIds) {
    const std::size_t comma = ids.find(',');
    std::string_view piece = core::trim(ids.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    ids.remove_prefix(comma + 1);
  }
  return out;
}

TaskProgressReply summarize_task_progress(const store::AppStore& store, const http::TaskProgressQuery& query,
                                          const core::DateTime& now) {
  TaskProgressReply reply;
  reply.next_after_event_id = query.after_event_id.value_or(0);
  const auto ids = progress_task_ids(query.ids);
  reply.summaries.reserve(ids.size());
  for (const auto& id : ids) reply.summaries.push_back(summarize_one(store, id, now, reply.next_after_event_id));
  return reply;
}

std::string task_progress_json(const TaskProgressReply& reply) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.plain_key("summaries");
  w.begin_array();
  for (const auto& s : reply.summaries) {
    w.element();
    write_summary(w, s);
  }
  w.end_array();
  w.plain_key("next_after_event_id");
  w.unsigned_integer(reply.next_after_event_id);
  w.plain_key("source");
  w.string(kProgressSource);
  w.end_object();
  return text;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> task_progress_from_payload(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const Json* nested = nullptr;
  if (auto it = payload.find("progress"); it != payload.end()) {
    if (it->is_object()) nested = &*it;
  } else if (auto plan = payload.find("work_plan"); plan != payload.end() && plan->is_object()) {
    nested = &*plan;
  }
  auto completed = progress_count(payload, nested, "completed");
  auto total = progress_count(payload, nested, "total");
  if (!completed || !total || *completed > *total) return std::nullopt;
  return std::pair{*completed, *total};
}

}  // namespace ombrel::tasks
