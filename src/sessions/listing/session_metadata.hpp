#pragma once

// The message summary a stored session carries (count, last message time,
// role and preview), recomputed from its stored messages.

#include <string_view>

#include "records/work/chat.hpp"
#include "store/handle.hpp"

namespace ombrel::sessions {

// Under the store's write lock. Writes the four fields when any differs from
// the stored messages; true when it wrote (the caller then empties the
// session list cache). A session that is not stored changes nothing.
bool sync_session_message_metadata(store::AppStore& store, std::string_view session_id);

// The latest of the messages: greatest created_at, then greatest id in byte
// order, then the later one stored. Null for none.
const records::Message* latest_stored_message(const std::vector<records::Message>& messages);

}  // namespace ombrel::sessions
