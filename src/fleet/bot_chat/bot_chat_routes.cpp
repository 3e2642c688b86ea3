#include "fleet/bot_chat/bot_chat_routes.hpp"

#include <utility>

#include "fleet/bot_chat/bot_chat.hpp"
#include "fleet/bot_chat/bot_chat_directory.hpp"
#include "fleet/peers/peer_registry.hpp"
#include "fleet/route_errors.hpp"
#include "fleet/service.hpp"
#include "http/json_payload.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"
#include "store/service.hpp"

namespace ombrel::fleet {

namespace {

boost::asio::awaitable<http::Reply> post_bot_chat_open(const FleetService& service, http::Request& request) {
  auto payload = http::read_json_payload<records::OpenBotChatPayload>(request);
  if (!payload) co_return std::move(payload.error());
  auto session = co_await open_bot_chat(service.bot_chat_open_context(), std::move(*payload));
  if (!session) co_return kFleetErrors.reply(session.error());
  co_return http::json_reply(json::to_text(*session));
}

boost::asio::awaitable<http::Reply> get_bot_chat_bots(const FleetService& service, http::Request&) {
  const BotChatDirectoryContext context{service.layout(), service.bot_chat_stores().store->store(),
                                        service.context().blocking, service.peer_settings(),
                                        service.peer_agent_home()};
  co_return http::json_reply(json::to_text(co_await list_bot_chat_bots(context)));
}

boost::asio::awaitable<http::Reply> post_peer_bot_chat_open(const FleetService& service, http::Request& request) {
  auto payload = http::read_json_payload<records::PeerTargetRequest>(request);
  if (!payload) co_return std::move(payload.error());
  co_return peer_reply(records::peer_failure<records::PeerBotChatData>(
      open_peer_bot_chat(service.peer_settings(), service.peer_agent_home(), *payload)));
}

}  // namespace

void register_bot_chat_routes(http::Router& router, std::shared_ptr<const FleetService> service) {
  if (!service->bot_chat_stores().store || !service->bot_chat_stores().sessions) return;
  const auto bind = http::route_binder(std::move(service));
  router.post("/api/bot-chat/open", bind(&post_bot_chat_open));
  router.get("/api/bot-chat/bots", bind(&get_bot_chat_bots));
  router.post("/api/peer/bot-chat/open", bind(&post_peer_bot_chat_open));
}

}  // namespace ombrel::fleet
