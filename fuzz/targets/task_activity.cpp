// Reports of the task activity bridge: the first line of the input is the
// task id from the path, the rest the report's JSON body. Each is ingested
// into an empty store. Beyond "no crash" it checks that
// - a refusal is a 400 with one of its fixed texts and leaves the store as
//   it was;
// - an accepted report stores at most 500 events of the trimmed ids, each
//   payload within its bound (or cut to a preview) and each summary within
//   its own, and every stored event writes back equal;
// - a credential given as the report's provider (which every event of the
//   report takes) is in no stored event, summary or run.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "fuzz_check.hpp"
#include "http/error_status.hpp"
#include "json/codec.hpp"
#include "records/work/tasks.hpp"
#include "store/app_store.hpp"
#include "tasks/activity/activity_ingest.hpp"

namespace {

using namespace ombrel;
using Json = nlohmann::json;

bool is_refusal(std::string_view text) {
  return text == tasks::kRunIdRequired || text == "invalid task_id for task activity bridge" ||
         text == "invalid router_run_id for task activity bridge";
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const auto [task_id, body_text] = fuzz::split_first_line(fuzz::as_text(data, size));
  auto body = json::from_text<json::Value>(body_text);
  if (!body) return 0;
  const std::string secret = fuzz::planted_token(fuzz::as_text(data, size));
  const bool planted = body->is_object() && !body->contains("provider");
  if (planted) (*body)["provider"] = "Authorization: Bearer " + secret;

  store::AppStore store;
  const core::DateTime now = core::DateTime::from_time_point(std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)));
  const auto stored = tasks::ingest_task_activity(store, task_id, *body, now);
  if (!stored) {
    FUZZ_CHECK(http::common_error_statuses.status(stored.error().code) == 400);
    FUZZ_CHECK(is_refusal(stored.error().message));
    FUZZ_CHECK(store.task_activity_runs.empty() && store.task_activity_events.empty());
    return 0;
  }

  FUZZ_CHECK(stored->size() <= tasks::kMaxEventsPerReport);
  const std::string_view trimmed = core::trim(task_id);
  for (const auto& event : *stored) {
    FUZZ_CHECK(event.task_id == trimmed);
    FUZZ_CHECK(!event.router_run_id.empty() && event.router_run_id.size() <= tasks::kMaxTaskActivityIdBytes);
    const std::string payload = json::to_text(event.payload);
    const bool preview = event.payload->is_object() && event.payload->contains("preview");
    FUZZ_CHECK(preview || core::count_scalars(payload) <= tasks::kMaxPayloadChars);
    FUZZ_CHECK(core::count_scalars(event.summary) <= tasks::kMaxSummaryChars + 3);
    if (planted) {
      FUZZ_CHECK(payload.find(secret) == std::string::npos);
      FUZZ_CHECK(event.summary.find(secret) == std::string::npos);
      FUZZ_CHECK(!event.provider || event.provider->find(secret) == std::string::npos);
    }
    const std::string written = json::to_text(event);
    const auto again = json::from_text<records::TaskActivityEvent>(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json::to_text(*again) == written);
  }
  for (const auto& [key, run] : store.task_activity_runs) {
    FUZZ_CHECK(!run.provider || run.provider->find(secret) == std::string::npos);
    FUZZ_CHECK(run.phase.find(secret) == std::string::npos && run.status.find(secret) == std::string::npos);
  }
  return 0;
}
