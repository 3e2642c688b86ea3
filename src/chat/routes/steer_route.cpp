#include "chat/routes/steer_route.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "chat/finish/run_persistence.hpp"
#include "chat/intake/send_checks.hpp"
#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "chat/route_errors.hpp"
#include "json/body.hpp"
#include "json/record.hpp"
#include "records/activity.hpp"
#include "records/auth/auth_session.hpp"
#include "records/work/runs.hpp"
#include "runs/events/run_events.hpp"
#include "sessions/listing/session_tables.hpp"
#include "store/logs/activity.hpp"
#include "store/app_store.hpp"

template <>
struct ombrel::json::Record<ombrel::chat::SteerMessagePayload> {
  using T = ombrel::chat::SteerMessagePayload;
  static constexpr std::string_view name = "SteerMessagePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::session_id>("session_id"),
      field<&T::content>("content"),
      field<&T::agent_id>("agent_id"),
      field<&T::attachments>("attachments").with<ombrel::records::RequestAttachmentsCodec>().or_default(),
      field<&T::client_message_id>("client_message_id").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::chat::SteerMessagePayload);

namespace ombrel::chat {

namespace asio = boost::asio;
using records::Message;

namespace {

constexpr std::string_view kNoActiveRun = "No active chat run is available to accept steering";
constexpr std::string_view kExpectedRunGone =
    "The requested run is no longer active; refresh its status before steering.";

bool has_attachments(const std::optional<std::vector<records::ChatImageAttachment>>& attachments) {
  return attachments && !attachments->empty();
}

SteerPayloadOrRejection read_steer_body(const http::Request& request) {
  if (request.body_limit_exceeded()) {
    return std::unexpected(std::string(json::kBufferFailurePrefix) + std::string(json::kLengthLimitExceeded));
  }
  auto payload = json::read_json_body<SteerMessagePayload>(request.headers.get("content-type"), request.body);
  if (!payload) return std::unexpected(std::move(payload.error().body));
  return std::move(*payload);
}

}  // namespace

std::string steering_client_id(const std::optional<std::string>& client_message_id) {
  if (client_message_id) {
    std::string id(core::trim(*client_message_id));
    if (!id.starts_with(records::kSteeringClientIdPrefix)) id.insert(0, records::kSteeringClientIdPrefix);
    if (id.size() > records::kSteeringClientIdPrefix.size()) return id;
  }
  return std::string(records::kSteeringClientIdPrefix) + core::uuid_v4();
}

core::Result<void> require_active_run(const std::optional<std::string>& active_run_id,
                                      const std::optional<std::string>& expected_run_id) {
  if (!expected_run_id) return {};
  if (active_run_id && *active_run_id == *expected_run_id) return {};
  return std::unexpected(core::Error{std::string(kExpectedRunGone), core::ErrorCode::conflict});
}

core::Result<Message> attach_steering_message(store::AppStore& store, const sessions::SessionsContext& ctx,
                                              std::string_view agent_id,
                                              const std::optional<std::string>& active_run_id, Message message) {
  if (message.client_message_id) {
    if (auto list = store.messages.find(message.session_id); list != store.messages.end()) {
      for (const Message& earlier : list->second) {
        if (earlier.role == records::MessageRole::user && earlier.client_message_id &&
            earlier.client_message_id->starts_with(records::kSteeringClientIdPrefix) &&
            *earlier.client_message_id == *message.client_message_id) {
          return earlier;
        }
      }
    }
  }
  if (!active_run_id) return std::unexpected(core::Error{std::string(kNoActiveRun), core::ErrorCode::conflict});

  store.chat_steering.insert_or_assign(message.id, records::attached_steering(*active_run_id));
  sessions::add_session_message(store, message);
  sessions::record_message_activity(store, std::string(agent_id),
                                    fmt::format("Steering message in active chat session {}", message.session_id),
                                    ctx.now());
  return message;
}

asio::awaitable<core::Result<Message>> steer_active_run(const runs::LiveRunRegistry& live_runs,
                                                        const sessions::SessionsContext& ctx,
                                                        const core::DiagOutput& diag, SteerPayloadOrRejection body,
                                                        std::string_view actor,
                                                        std::optional<std::string> expected_run_id) {
  if (!body) co_return std::unexpected(payload_rejection_error(body.error()));
  SteerMessagePayload payload = std::move(*body);
  if (auto refused = check_message_text(payload.content)) co_return std::unexpected(std::move(*refused));
  if (auto refused = check_send_attachments(payload.attachments)) co_return std::unexpected(std::move(*refused));

  auto session = co_await sessions::ensure_session_exists(ctx, payload.session_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (session->agent_id != payload.agent_id) {
    co_return std::unexpected(core::Error{
        fmt::format("Session {} belongs to agent {}, not {}", session->id, session->agent_id, payload.agent_id),
        core::ErrorCode::conflict});
  }

  const bool attached = has_attachments(payload.attachments);
  std::string content = attached ? strip_inline_image_data(payload.content) : std::move(payload.content);
  if (core::trim(content).empty() && !attached) {
    co_return std::unexpected(core::Error{"Steering message cannot be empty", core::ErrorCode::invalid_input});
  }

  Message message;
  message.session_id = session->id;
  message.role = records::MessageRole::user;
  message.content = std::move(content);
  message.execution_details = std::string(kSteeringExecutionDetails);
  message.attachments = std::move(payload.attachments);
  message.client_message_id = steering_client_id(payload.client_message_id);

  // The run is chosen and the message stored in one hold of the write lock,
  // the same lock under which the run's driver claims its steering and,
  // finding none, leaves the live registry.
  const std::string message_id = core::uuid_v4();
  std::optional<std::string> active;
  auto committed = co_await ctx.committer.commit(
      [&](store::AppStore& store) -> store::Mutated<core::Result<Message>> {
        active = runs::find_active_run_for_session(store.chat_runs, session->id, live_runs, *ctx.clock);
        if (auto required = require_active_run(active, expected_run_id); !required) {
          return store::unchanged(std::unexpected(std::move(required.error())));
        }
        message.id = message_id;
        message.created_at = ctx.now();
        auto stored = attach_steering_message(store, ctx, payload.agent_id, active, std::move(message));
        // A repeated client id answers with the earlier message and writes nothing.
        const bool attached = stored && stored->id == message_id;
        return {std::move(stored), attached};
      },
      store::Durability::sync);
  auto& stored = committed.value;
  if (committed.changed) {
    if (!committed.saved) co_return std::unexpected(core::Error{committed.saved.error().message});
    diag.line(fmt::format("[chat-steer] steering stored actor={} session={} run={} message={}", core::diag_value(actor),
                          core::diag_value(session->id), core::diag_value(*active), core::diag_value(stored->id)));
  }
  co_return std::move(stored);
}

asio::awaitable<http::Reply> steer_message(const runs::LiveRunRegistry& live_runs, const sessions::SessionsContext& ctx,
                                           const core::DiagOutput& diag, http::Request& request) {
  auto actor = resolve_request_actor(request.extension<records::AuthSession>(), runs::request_broker_actor(request));
  if (!actor) co_return kChatErrors.reply(actor.error());
  auto stored = co_await steer_active_run(live_runs, ctx, diag, read_steer_body(request), *actor);
  if (!stored) co_return kChatErrors.reply(stored.error());
  co_return http::json_reply(json::to_text(*stored));
}

void register_steering_route(http::Router& router, std::shared_ptr<const runs::LiveRunRegistry> live_runs,
                             sessions::SessionsContext context, const core::DiagOutput& diag) {
  auto ctx = std::make_shared<const sessions::SessionsContext>(std::move(context));
  http::Router steer;
  http::RouteTraits broker;
  broker.in_owner_broker_set = true;
  steer.post(
      "/api/messages/steer",
      [live_runs, ctx, diag = &diag](http::Request& request) {
        return steer_message(*live_runs, *ctx, *diag, request);
      },
      broker);
  steer.body_limit(kChatMessageRouteBodyLimit);
  router.merge(std::move(steer));
}

}  // namespace ombrel::chat
