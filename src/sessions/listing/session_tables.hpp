#pragma once

// The owners of what a message changes in the store: the session's message
// list and its summary, and the agent's activity. Every path that adds a
// message goes through add_session_message. Each runs inside a commit's
// mutation, under the write lock.

#include <string>
#include <string_view>

#include "core/time/time.hpp"
#include "records/work/chat.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::sessions {

// Recomputes the session's message count and last-message fields; true
// when one changed, and then a session listing cached before follows it
// (AppStore::sessions_listing_changed).
bool refresh_session_summary(store::AppStore& store, std::string_view session_id);

// After `message` was added: the session's updated_at follows it, then its
// summary.
void touch_session_for_message(store::AppStore& store, const records::Message& message);

// The one way a message joins its session's list: appended, then the
// session follows it (touch_session_for_message).
void add_session_message(store::AppStore& store, const records::Message& message);

// A "message" activity of `agent_id`, its text redacted like every record's.
void record_message_activity(store::AppStore& store, std::string agent_id, std::string text, core::DateTime at);

}  // namespace ombrel::sessions
