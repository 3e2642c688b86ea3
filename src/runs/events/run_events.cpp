#include "runs/events/run_events.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <vector>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"
#include "runs/run_status.hpp"
#include "store/app_store.hpp"
#include "tovrin/native_text.hpp"

namespace ombrel::runs {

namespace {

constexpr std::size_t kIdentityChars = 256;
constexpr std::size_t kTextChars = 4000;
constexpr std::size_t kMinimalChars = 64;

constexpr std::array<std::string_view, 13> kIdentityMembers = {
    "kind", "id", "tool_id", "tool_call_id", "name", "tool_name", "status", "phase", "source", "provider", "model",
    "duration_ms", "failed"};
constexpr std::array<std::string_view, 4> kTextMembers = {"message", "result", "summary", "detail"};
constexpr std::array<std::string_view, 6> kMinimalMembers = {"kind", "id", "tool_id", "tool_call_id", "name",
                                                             "tool_name"};

std::string first_chars(std::string_view text, std::size_t n) { return std::string(core::truncate_scalars(text, n)); }

std::optional<std::string> compact_text(const json::Value& value) {
  try {
    return redaction::write_compact_json(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string compact_or_empty(const json::Value& value) { return compact_text(value).value_or(std::string()); }

bool within_limit(std::string_view text) { return core::count_scalars(text) <= kRunEventPayloadChars; }

// Each character outside `keep` becomes "?".
template <class Keep>
std::string replace_outside(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto step = core::utf8_decode_at(text, i);
    if (keep(step.scalar)) {
      out.push_back(static_cast<char>(step.scalar));
    } else {
      out.push_back('?');
    }
    i += step.length;
  }
  return out;
}

bool is_name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

bool is_printable_ascii(char32_t c) { return c >= 32 && c <= 126; }

json::Value compact_payload(const json::Value& redacted, const std::string& full_text) {
  json::Value out = json::Value::object();
  if (redacted.is_object()) {
    for (std::string_view key : kIdentityMembers) {
      auto it = redacted.find(key);
      if (it == redacted.end()) continue;
      const json::Value& v = *it;
      if (v.is_null() || v.is_boolean() || v.is_number()) {
        out[std::string(key)] = v;
      } else if (v.is_string()) {
        out[std::string(key)] = tovrin::redact_preview(v.get_ref<const std::string&>(), kIdentityChars);
      } else {
        out[std::string(key)] = first_chars(compact_or_empty(v), kIdentityChars);
      }
    }
    for (std::string_view key : kTextMembers) {
      auto it = redacted.find(key);
      if (it == redacted.end()) continue;
      const json::Value& v = *it;
      if (v.is_string()) {
        out[std::string(key)] = tovrin::redact_preview(v.get_ref<const std::string&>(), kTextChars);
      } else {
        out[std::string(key)] = first_chars(compact_or_empty(v), kTextChars);
      }
    }
    if (auto it = redacted.find("arguments"); it != redacted.end()) {
      out["arguments"] = json::Value{{"preview", first_chars(compact_or_empty(*it), kTextChars)}, {"truncated", true}};
    }
  }
  out["truncated"] = true;
  out["preview"] = first_chars(full_text, kTextChars);
  return out;
}

json::Value minimal_payload(const json::Value& compact, const std::string& full_text) {
  json::Value out = json::Value::object();
  for (std::string_view key : kMinimalMembers) {
    auto it = compact.find(key);
    if (it == compact.end()) continue;
    if (it->is_string()) {
      out[std::string(key)] = replace_outside(first_chars(it->get_ref<const std::string&>(), kMinimalChars), is_name_char);
    } else {
      out[std::string(key)] = tovrin::redact_preview(compact_or_empty(*it), kMinimalChars);
    }
  }
  out["truncated"] = true;
  out["preview"] = replace_outside(first_chars(full_text, kTextChars), is_printable_ascii);
  return out;
}

std::int64_t epoch_seconds(const core::Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

bool is_live_status(records::ChatRunStatus status) {
  return status == records::ChatRunStatus::running || status == records::ChatRunStatus::recovering_provider;
}

}  // namespace

json::Value normalize_run_event_payload(json::Value payload) {
  json::Value redacted = redaction::redact_json_strings(std::move(payload), redaction::PathPolicy::Label);
  const auto text = compact_text(redacted);
  if (!text) return json::Value{{"serialization_error", true}};
  if (within_limit(*text)) return redacted;
  json::Value compact = compact_payload(redacted, *text);
  if (auto compact_json = compact_text(compact); compact_json && within_limit(*compact_json)) return compact;
  return minimal_payload(compact, *text);
}

std::uint64_t next_run_event_id(store::AppStore& store) {
  if (!store.last_event_id) {
    std::uint64_t top = store.highest_event_id_at_load;
    for (const auto& [run_id, events] : store.chat_run_events) {
      for (const auto& e : events) top = std::max(top, e.event_id);
    }
    store.last_event_id = top;
  }
  std::uint64_t& last = *store.last_event_id;
  if (last < std::numeric_limits<std::uint64_t>::max()) ++last;
  return last;
}

bool is_sign_of_life_event(std::string_view type) {
  return type == "status" || type == "detail" || type == "content" || type == "heartbeat" || type == "tool_call" ||
         type == "tool_result";
}

records::ChatRunEvent store_bounded_run_event(store::AppStore& store, RunEventBroadcast& live, std::string_view run_id,
                                              std::string type, json::Value payload, core::DateTime now) {
  const std::string id(run_id);
  if (is_sign_of_life_event(type)) {
    if (auto run = store.chat_runs.find(id); run != store.chat_runs.end() && !is_terminal_status(run->second.status)) {
      run->second.updated_at = now;
    }
    if (payload.is_object() && !payload.contains("activity_at")) payload["activity_at"] = core::format_rfc3339(now);
  }
  records::ChatRunEvent event{next_run_event_id(store), id, std::move(type), now, std::move(payload)};
  auto& list = store.chat_run_events[id];
  list.push_back(event);
  while (list.size() > kStoredRunEventsPerRun) list.pop_front();
  live.send(event.run_id, event);
  return event;
}

records::ChatRunEvent store_run_event(store::AppStore& store, RunEventBroadcast& live, std::string_view run_id,
                                      std::string type, json::Value payload, core::DateTime now) {
  return store_bounded_run_event(store, live, run_id, std::move(type), normalize_run_event_payload(std::move(payload)),
                                 now);
}

json::Value chat_run_json_value(const records::ChatRun& run) {
  try {
    return json::to_value(run);
  } catch (const std::exception&) {
    return json::Value::object();
  }
}

core::DateTime now_date_time(const core::Clock& clock) {
  return core::DateTime::from_time_point(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
}

void LiveRunRegistry::touch(std::string_view run_id, const core::Clock& clock) {
  const std::int64_t now = epoch_seconds(clock);
  std::lock_guard lock(mutex_);
  seen_.insert_or_assign(std::string(run_id), now);
}

void LiveRunRegistry::release(std::string_view run_id) {
  {
    std::lock_guard lock(mutex_);
    seen_.erase(std::string(run_id));
  }
  run_release_hooks(run_id);
}

void LiveRunRegistry::add_release_hook(RunReleaseHook hook) {
  std::lock_guard lock(hooks_mutex_);
  hooks_.push_back(std::move(hook));
}

void LiveRunRegistry::run_release_hooks(std::string_view run_id) {
  std::vector<RunReleaseHook> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    hooks = hooks_;
  }
  for (const auto& hook : hooks) hook(run_id);
}

void LiveRunRegistry::with_held(std::string_view run_id, const std::function<bool()>& step) {
  bool released = false;
  {
    std::lock_guard lock(mutex_);
    if (step()) {
      seen_.erase(std::string(run_id));
      released = true;
    }
  }
  if (released) run_release_hooks(run_id);
}

bool LiveRunRegistry::is_live(std::string_view run_id, const core::Clock& clock) const {
  const std::int64_t now = epoch_seconds(clock);
  const std::string id(run_id);
  std::int64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    if (holds_.contains(id)) return true;
    auto it = seen_.find(id);
    if (it == seen_.end()) return false;
    seen = it->second;
  }
  return now <= seen || now - seen <= window_;
}

LiveRunHold LiveRunRegistry::hold(std::string_view run_id) {
  std::string id(run_id);
  {
    std::lock_guard lock(mutex_);
    ++holds_[id];
  }
  return LiveRunHold(this, std::move(id));
}

void LiveRunRegistry::drop_hold(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  auto it = holds_.find(run_id);
  if (it != holds_.end() && --it->second == 0) holds_.erase(it);
}

LiveRunHold& LiveRunHold::operator=(LiveRunHold&& other) noexcept {
  if (this != &other) {
    reset();
    registry_ = std::exchange(other.registry_, nullptr);
    run_id_ = std::move(other.run_id_);
  }
  return *this;
}

void LiveRunHold::reset() {
  if (auto* registry = std::exchange(registry_, nullptr)) registry->drop_hold(run_id_);
}

std::optional<std::string> find_active_run_for_session(const records::ChatRunMap& runs, std::string_view session_id,
                                                       const LiveRunRegistry& live, const core::Clock& clock) {
  const records::ChatRun* best = nullptr;
  for (const auto& [id, run] : runs) {
    if (run.ombrel_session_id != session_id || !is_live_status(run.status)) continue;
    if (!live.is_live(run.run_id, clock)) continue;
    if (best == nullptr || run.updated_at > best->updated_at) best = &run;
  }
  if (best == nullptr) return std::nullopt;
  return best->run_id;
}

std::unordered_map<std::string, const records::ChatRun*> find_active_runs_by_session(const records::ChatRunMap& runs,
                                                                                     const LiveRunRegistry& live,
                                                                                     const core::Clock& clock) {
  std::unordered_map<std::string, const records::ChatRun*> chosen;
  for (const auto& [id, run] : runs) {
    if (!is_live_status(run.status) || !live.is_live(run.run_id, clock)) continue;
    auto [slot, added] = chosen.try_emplace(run.ombrel_session_id, &run);
    if (!added && run.updated_at > slot->second->updated_at) slot->second = &run;
  }
  return chosen;
}

}  // namespace ombrel::runs
