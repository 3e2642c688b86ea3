#pragma once

// A session's whole message history: the stored messages, the native
// session's messages, or both merged.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/work/chat.hpp"
#include "sessions/session_records.hpp"

namespace ombrel::sessions {

// The platform is read before the store's read lock is taken. A native
// reference that neither the platform nor the store knows is a 404; any
// other unknown identifier has no messages.
boost::asio::awaitable<ApiResult<std::vector<records::Message>>> load_session_messages(const SessionsContext& ctx,
                                                                                       std::string session_id);

}  // namespace ombrel::sessions
