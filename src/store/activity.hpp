#pragma once

// The one way an activity enters the store's bounded activity list.

#include "records/activity.hpp"
#include "store/app_store.hpp"

namespace ombrel::store {

// Redacts the activity's message and details, appends it, and drops the
// oldest entries until at most config.activity_log_max_entries remain (a
// limit of 0 leaves the list empty). Call under the store's write lock;
// saving is the caller's next step.
void redact_record_fields(AppStore& store, records::Activity activity);

}  // namespace ombrel::store
