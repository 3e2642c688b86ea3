#pragma once

// Which chat a voice request targets, and the check of a client's app view
// before a call keeps it.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/work/chat.hpp"
#include "sessions/session_records.hpp"
#include "voice/session/call_inputs.hpp"
#include "voice/session/voice_session.hpp"

namespace ombrel::calls {

// The stored chat `session_id` of `agent_id`, or a failure: 404 "Unknown
// voice target" (ids out of range, checked before the store is read, or an
// agent the store does not know), the session lookup's own failures, 409
// "Archived chats are read-only for voice".
boost::asio::awaitable<sessions::ApiResult<records::Session>> resolve_voice_chat(const sessions::SessionsContext& ctx,
                                                                                 std::string session_id,
                                                                                 std::string agent_id);

// 400 "Invalid app view" for a bad page, 400 "App view requires both session
// and agent" when only one id is given, or resolve_voice_chat's failure when
// both are given.
boost::asio::awaitable<sessions::ApiResult<void>> validate_app_view(const sessions::SessionsContext& ctx,
                                                                    const voice::AppView& view);

// validate_app_view on `ctx`, as the voice context route asks it.
voice::VoiceContextDeps::AppViewCheck voice_app_view_check(sessions::SessionsContext ctx);

}  // namespace ombrel::calls
