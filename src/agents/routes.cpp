#include "agents/routes.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/editing/agent_editor.hpp"
#include "agents/agent_list.hpp"
#include "agents/catalog_routes.hpp"
#include "agents/groups.hpp"
#include "agents/editing/profiles.hpp"
#include "agents/route_errors.hpp"
#include "http/json_payload.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"

namespace ombrel::agents {

namespace asio = boost::asio;

namespace {

using Ctx = std::shared_ptr<const AgentRoutes>;

// 200 with the list as a JSON array, or the error reply.
http::Reply agent_list_reply(const AgentListResult& result) {
  if (!result) return kAgentsErrors.reply(result.error());
  return http::json_reply(json::to_text(*result));
}

asio::awaitable<http::Reply> get_agents(Ctx ctx, http::Request&) {
  co_return agent_list_reply(co_await list_agents(*ctx));
}

asio::awaitable<http::Reply> post_discover(Ctx ctx, http::Request&) {
  co_return agent_list_reply(co_await discover_agents(*ctx));
}

asio::awaitable<http::Reply> post_agent(Ctx ctx, http::Request& request) {
  auto payload = http::read_json_payload<tovrin::CreateAgentProfilePayload>(request);
  if (!payload) co_return std::move(payload.error());
  co_return agent_list_reply(co_await create_agent_profile(*ctx, std::move(*payload)));
}

asio::awaitable<http::Reply> delete_agent(Ctx ctx, http::Request& request) {
  std::string id(request.param("agent_id").value_or(""));
  co_return agent_list_reply(co_await delete_agent_profile(*ctx, std::move(id)));
}

asio::awaitable<http::Reply> patch_agent(Ctx ctx, http::Request& request) {
  std::string id(request.param("agent_id").value_or(""));
  auto body = http::read_json_payload<json::Value>(request);
  if (!body) co_return std::move(body.error());
  auto updated = co_await update_agent(*ctx, std::move(id), std::move(*body));
  if (!updated) co_return kAgentsErrors.reply(updated.error());
  co_return http::json_reply(json::to_text(*updated));
}

asio::awaitable<http::Reply> get_groups(Ctx ctx, http::Request&) {
  // A copy of the shared text: the reply boundary rewrites text bodies only.
  co_return http::json_reply(std::string(*co_await list_agent_groups(*ctx)));
}

asio::awaitable<http::Reply> post_group(Ctx ctx, http::Request& request) {
  auto payload = http::read_json_payload<CreateGroupPayload>(request);
  if (!payload) co_return std::move(payload.error());
  co_return http::json_reply(json::to_text(co_await create_agent_group(*ctx, std::move(*payload))));
}

asio::awaitable<http::Reply> patch_group(Ctx ctx, http::Request& request) {
  std::string id(request.param("group_id").value_or(""));
  auto payload = http::read_json_payload<UpdateGroupPayload>(request);
  if (!payload) co_return std::move(payload.error());
  auto updated = co_await update_agent_group(*ctx, std::move(id), std::move(*payload));
  if (!updated) co_return kAgentsErrors.reply(updated.error());
  co_return http::json_reply(json::to_text(*updated));
}

asio::awaitable<http::Reply> delete_group(Ctx ctx, http::Request& request) {
  std::string id(request.param("group_id").value_or(""));
  auto deleted = co_await delete_agent_group(*ctx, std::move(id));
  if (!deleted) co_return kAgentsErrors.reply(deleted.error());
  co_return http::empty_reply(204);
}

asio::awaitable<http::Reply> post_agent_group(Ctx ctx, http::Request& request) {
  auto payload = http::read_json_payload<SetAgentGroupPayload>(request);
  if (!payload) co_return std::move(payload.error());
  auto agent = co_await set_agent_group(*ctx, std::move(*payload));
  if (!agent) co_return kAgentsErrors.reply(agent.error());
  co_return http::json_reply(json::to_text(*agent));
}

}  // namespace

void register_routes(http::Router& router, std::shared_ptr<const AgentRoutes> routes) {
  const auto& ctx = routes;
  const auto bind = http::route_binder(ctx);
  http::RouteTraits relayed;
  relayed.in_owner_broker_set = true;
  router.get("/api/agents", bind(&get_agents), relayed);
  router.post("/api/agents", bind(&post_agent), relayed);
  router.post("/api/agents/discover", bind(&post_discover), relayed);
  router.patch("/api/agents/:agent_id", bind(&patch_agent), relayed);
  router.del("/api/agents/:agent_id", bind(&delete_agent), relayed);
  router.post("/api/agents/group", bind(&post_agent_group), relayed);
  router.get("/api/groups", bind(&get_groups), relayed);
  router.post("/api/groups", bind(&post_group), relayed);
  router.patch("/api/groups/:group_id", bind(&patch_group), relayed);
  router.del("/api/groups/:group_id", bind(&delete_group), relayed);
  register_catalog_routes(router, ctx);
}

}  // namespace ombrel::agents
