#pragma once

// Steering: a message sent while a run of the session works is stored for
// that run instead of starting a new one. The route stores the message with
// a pending steering state naming the run; the run's driver claims it when
// its turn has ended (apply_steering) and answers it in a follow-up turn.

#include <memory>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service_context.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "json/codec.hpp"
#include "records/work/chat.hpp"
#include "runs/events/run_events.hpp"
#include "sessions/session_records.hpp"
#include "store/handle.hpp"

namespace ombrel::chat {

class ChatState;

inline constexpr std::string_view kSteeringExecutionDetails =
    "Steering message: attached to the active AI run instead of queued as a follow-up.";
inline constexpr std::size_t kChatMessageRouteBodyLimit = 62'914'560;  // 60 MiB

// Also read as an array of the five values in this order.
struct SteerMessagePayload {
  std::string session_id;
  std::string content;
  std::string agent_id;
  std::optional<std::vector<records::ChatImageAttachment>> attachments;
  std::optional<std::string> client_message_id;
};

using SteerPayloadOrRejection = std::expected<SteerMessagePayload, std::string>;

// The client id a steering message is stored under: the given one trimmed
// and prefixed "steer-" unless it already is; "steer-" and a new UUID when
// that leaves nothing after the prefix.
std::string steering_client_id(const std::optional<std::string>& client_message_id);

// Succeeds unless the caller expects a run and the session's active run is
// not that one (409).
core::Result<void> require_active_run(const std::optional<std::string>& active_run_id,
                                      const std::optional<std::string>& expected_run_id);

// Under the store's write lock: a message of the session with the same
// steering client id is returned as it is; otherwise, with an active run,
// the message is appended with its pending steering state, the session's
// times and summary follow and an activity is recorded; the caller commits.
core::Result<records::Message> attach_steering_message(store::AppStore& store, const sessions::SessionsContext& ctx,
                                                       std::string_view agent_id,
                                                       const std::optional<std::string>& active_run_id,
                                                       records::Message message);

// The steering operation: body, attachment limits, session and agent,
// content, client id; then under the write lock the active run (live in
// `live_runs`) and the attach. `actor` is who steers, for the diagnostic
// line written to `diag`.
boost::asio::awaitable<core::Result<records::Message>> steer_active_run(
    const runs::LiveRunRegistry& live_runs, const sessions::SessionsContext& ctx, const core::DiagOutput& diag,
    SteerPayloadOrRejection body, std::string_view actor, std::optional<std::string> expected_run_id = std::nullopt);

// POST /api/messages/steer.
boost::asio::awaitable<http::Reply> steer_message(const runs::LiveRunRegistry& live_runs,
                                                  const sessions::SessionsContext& ctx, const core::DiagOutput& diag,
                                                  http::Request& request);

// Registers the route (also in the owner broker's set) with the chat message
// routes' 60 MiB body limit; the active run is one live in `live_runs` (the
// chat service's registry, which the route keeps alive).
// `diag` must outlive the router.
void register_steering_route(http::Router& router, std::shared_ptr<const runs::LiveRunRegistry> live_runs,
                             sessions::SessionsContext ctx, const core::DiagOutput& diag);

}  // namespace ombrel::chat

OMBREL_JSON_DECLARE_CODEC(ombrel::chat::SteerMessagePayload);
