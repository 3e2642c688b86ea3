#pragma once

// Reports from the task activity bridge, the process that drives a task's
// router run on the agent platform, turned into the store's activity runs
// and events: ids checked, the body split into events that carry the run's
// fields, each event classified, masked, bounded and summarised, then
// appended under a new store-wide event id and folded into its run.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/time/time.hpp"
#include "records/work/tasks.hpp"
#include "store/handle.hpp"

namespace ombrel::tasks {

inline constexpr std::size_t kMaxTaskActivityIdBytes = 160;
inline constexpr std::size_t kMaxEventsPerReport = 500;
inline constexpr std::size_t kMaxEventsPerRun = 800;
inline constexpr std::size_t kMaxPayloadChars = 12000;
inline constexpr std::size_t kMaxPayloadArrayItems = 40;
inline constexpr std::size_t kMaxSummaryChars = 500;
inline constexpr std::string_view kRedactedValue = "[redacted]";
inline constexpr std::string_view kDefaultActivitySource = "coding-router";
inline constexpr std::string_view kRunIdRequired = "task activity bridge payload requires router_run_id";

// The body members that may name the run, in the order they are tried.
inline constexpr std::string_view kRunIdNames[] = {"router_run_id", "routerRunId", "router_run", "run_id", "runId"};
// The event members that may name its raw type, in the order they are tried.
inline constexpr std::string_view kRawTypeNames[] = {"activity_type", "event_type", "type", "kind", "event", "name"};

// `value` trimmed, when it is 1 to 160 bytes of valid UTF-8 without "/",
// "\", "..", a C0 or C1 control character, "::" or a leading or trailing
// ":"; else invalid_input "invalid {label} for task activity bridge".
core::Result<std::string> validate_task_activity_id(std::string_view label, std::string_view value);

// The trimmed text of the first of `names` that `value` (an object) holds as
// a string not blank after trimming.
std::optional<std::string> first_text_field(const nlohmann::json& value, std::span<const std::string_view> names);

// `value` is an object one of whose keys, ASCII-lower-cased, contains one of
// `words`.
bool object_has_key_containing(const nlohmann::json& value, std::span<const std::string_view> words);

// One event of a report as stored before masking: an object with the
// envelope's members it lacks and its raw type under "raw_event_type"; any
// other value wrapped as {"value": event} with the envelope.
nlohmann::json normalize_task_activity_event(nlohmann::json event, const nlohmann::json& envelope);

// The stored type of a normalised event ("error", "verification", "test",
// "command", "tool", "status", "phase", or the slug of its raw type).
std::string classify_task_activity_event(const nlohmann::json& event);

// Secrets and private content masked: strings through
// redact_task_activity_text, arrays cut to 40 elements, members under
// secret-looking or private keys replaced by "[redacted]", at every depth.
nlohmann::json redact_task_activity_payload(const nlohmann::json& value);

// "[redacted]" for a text that carries a credential; otherwise its display-
// safe excerpt, redacted again.
std::string redact_task_activity_text(std::string_view text);

// Ingests one report for `task_id` (the path segment as received) into the
// store, which the caller holds under the write lock; `now` stamps the
// events and runs. The stored events in order, or the refusal
// (invalid_input), in which case nothing changed. Does not save.
core::Result<std::vector<records::TaskActivityEvent>> ingest_task_activity(
    store::AppStore& store, std::string_view task_id, const nlohmann::json& body, const core::DateTime& now);

}  // namespace ombrel::tasks
