#include "store/activity.hpp"

#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"

namespace ombrel::store {

void redact_record_fields(AppStore& store, records::Activity activity) {
  activity.message = redaction::redact_text(activity.message, redaction::PathPolicy::Label, true).text;
  if (activity.details) {
    activity.details = redaction::redact_json_strings(std::move(*activity.details), redaction::PathPolicy::Label);
  }
  records::append_bounded(store.activities, std::move(activity), store.config.activity_log_max_entries);
}

}  // namespace ombrel::store
