#pragma once

// The one way an activity enters the store's bounded activity list.

#include <vector>

#include "records/activity.hpp"
#include "store/app_store.hpp"

namespace ombrel::store {

// Redacts the activity's message and details, appends it, and drops the
// oldest entries until at most config.activity_log_max_entries remain (a
// limit of 0 leaves the list empty). Call under the store's write lock;
// saving is the caller's next step.
void redact_record_fields(AppStore& store, records::Activity activity);

// The same for several activities in order, trimming the list once: a full
// list moves its entries once instead of once per activity.
void redact_record_fields(AppStore& store, std::vector<records::Activity> activities);

}  // namespace ombrel::store
