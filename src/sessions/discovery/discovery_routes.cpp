#include "sessions/discovery/discovery_routes.hpp"

#include <nlohmann/json.hpp>

#include "http/url/query_records.hpp"
#include "http/reply.hpp"
#include "json/codec.hpp"
#include "sessions/discovery/discovery_engine.hpp"
#include "sessions/service.hpp"
#include "store/paths.hpp"
#include "sessions/route_errors.hpp"

namespace ombrel::sessions {

namespace asio = boost::asio;

asio::awaitable<http::Reply> list_chat_v3_sessions(const SessionsContext& ctx, http::Request& request) {
  auto query = http::read_query<http::SessionListQuery>(request);
  if (!query) co_return std::move(query.error());
  auto list = co_await discover_chat_sessions(ctx, query->limit, std::move(query->agent_id),
                                              query->include_archived.value_or(false));
  if (!list) co_return kSessionErrors.reply(list.error());
  co_return http::json_reply(json::to_text(*list));
}

asio::awaitable<http::Reply> get_chat_v3_scan_state(const SessionsContext& ctx, http::Request& request) {
  // limit and include_archived are read so that a malformed value is refused.
  auto query = http::read_query<http::SessionListQuery>(request);
  if (!query) co_return std::move(query.error());
  co_return http::json_reply(
      ctx.sessions().discovery().scan_state(ctx.sessions().layout().home(), query->agent_id, ctx.clock->mono_now()).dump());
}

}  // namespace ombrel::sessions
