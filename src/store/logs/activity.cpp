#include "store/logs/activity.hpp"

#include <nlohmann/json.hpp>

#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"
#include "store/app_store.hpp"

namespace ombrel::store {

void redact_activity_fields(records::Activity& activity) {
  activity.message = redaction::redact_text(activity.message, redaction::PathPolicy::Label, true).text;
  if (activity.details) {
    activity.details = redaction::redact_json_strings(std::move(*activity.details), redaction::PathPolicy::Label);
  }
}

void redact_record_fields(AppStore& store, records::Activity activity) {
  redact_activity_fields(activity);
  records::append_bounded(store.activities, std::move(activity), store.config.activity_log_max_entries);
}

void redact_record_fields(AppStore& store, std::vector<records::Activity> activities) {
  const std::size_t limit = store.config.activity_log_max_entries;
  // Only the newest `limit` can remain; the others are never redacted.
  const std::size_t skip = activities.size() > limit ? activities.size() - limit : 0;
  for (std::size_t i = skip; i < activities.size(); ++i) redact_activity_fields(activities[i]);
  append_redacted_activities(store, std::move(activities));
}

void append_redacted_activities(AppStore& store, std::vector<records::Activity> activities) {
  const std::size_t limit = store.config.activity_log_max_entries;
  const std::size_t skip = activities.size() > limit ? activities.size() - limit : 0;
  for (std::size_t i = skip; i < activities.size(); ++i) store.activities.push_back(std::move(activities[i]));
  if (store.activities.size() > limit) {
    store.activities.erase(store.activities.begin(),
                           store.activities.begin() + static_cast<std::ptrdiff_t>(store.activities.size() - limit));
  }
}

}  // namespace ombrel::store
