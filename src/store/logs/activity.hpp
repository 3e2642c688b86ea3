#pragma once

// The one way an activity enters the store's bounded activity list.

#include <vector>

#include "records/activity.hpp"
#include "store/handle.hpp"

namespace ombrel::store {

// Redacts the activity's message and details, appends it, and drops the
// oldest entries until at most config.activity_log_max_entries remain (a
// limit of 0 leaves the list empty). Call under the store's write lock;
// saving is the caller's next step.
void redact_record_fields(AppStore& store, records::Activity activity);

// The same for several activities in order, trimming the list once: a full
// list moves its entries once instead of once per activity.
void redact_record_fields(AppStore& store, std::vector<records::Activity> activities);

// The two halves of the above, for a caller that redacts before it takes
// the store lock: the redaction of one activity (no lock needed), then the
// appending and trimming of activities already redacted (under the write
// lock).
void redact_activity_fields(records::Activity& activity);
void append_redacted_activities(AppStore& store, std::vector<records::Activity> activities);

}  // namespace ombrel::store
