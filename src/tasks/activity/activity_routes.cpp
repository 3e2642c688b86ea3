#include "tasks/activity/activity_routes.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "auth/guard/middleware.hpp"
#include "http/json_payload.hpp"
#include "http/url/query.hpp"
#include "http/url/query_records.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "tasks/activity/activity_ingest.hpp"
#include "tasks/activity/activity_queries.hpp"
#include "tasks/route_errors.hpp"

namespace ombrel::tasks {

namespace asio = boost::asio;

namespace {

core::DateTime now_of(const ActivityRoutes& routes) {
  return core::DateTime::from_time_point(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(routes.clock->wall_now()));
}

std::string ingest_reply_json(std::string_view task_id, const std::vector<records::TaskActivityEvent>& events) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.plain_key("task_id");
  w.string(task_id);
  w.plain_key("accepted");
  w.unsigned_integer(events.size());
  w.plain_key("events");
  w.begin_array();
  for (const auto& e : events) {
    w.element();
    json::append_text(w.buffer(), e);
  }
  w.end_array();
  w.plain_key("next_after_event_id");
  w.unsigned_integer(events.empty() ? 0 : events.back().event_id);
  w.plain_key("source");
  w.string(kIngestSource);
  w.end_object();
  return text;
}

}  // namespace

asio::awaitable<http::Reply> ingest_task_activity_route(const ActivityRoutes& routes, http::Request& request) {
  const std::string task_id(request.param("task_id").value_or(""));
  auto body = http::read_json_payload<nlohmann::json>(request);
  if (!body) co_return std::move(body.error());
  if (!routes.token) co_return http::error_response(401, kTokenNotConfigured);
  if (!auth::task_activity_token_presented(request, *routes.token)) co_return http::error_response(401, kInvalidToken);

  // The report is on disk before the reply.
  auto committed = co_await routes.store->commit(
      [&](store::AppStore& store) {
        auto stored = ingest_task_activity(store, task_id, *body, now_of(routes));
        const bool changed = stored.has_value();
        return store::Mutated{std::move(stored), changed};
      },
      store::Durability::sync, "task_activity");
  auto& stored = committed.value;
  if (!stored) co_return kTaskErrors.reply(stored.error());
  if (!committed.saved) co_return http::error_response(500, committed.saved.error().message);
  co_return http::json_reply(ingest_reply_json(task_id, *stored));
}

asio::awaitable<http::Reply> list_task_activity(const ActivityRoutes& routes, http::Request& request) {
  const std::string task_id(request.param("task_id").value_or(""));
  auto query = http::read_query<http::TaskActivityQuery>(request);
  if (!query) co_return std::move(query.error());
  TaskActivityListing listing;
  {
    auto locked = co_await routes.store->store()->read();
    listing = select_task_activity(*locked, task_id, *query);
  }
  co_return http::json_reply(task_activity_listing_json(task_id, listing));
}

asio::awaitable<http::Reply> get_task_progress(const ActivityRoutes& routes, http::Request& request) {
  auto query = http::read_query<http::TaskProgressQuery>(request);
  if (!query) co_return std::move(query.error());
  TaskProgressReply reply;
  {
    auto locked = co_await routes.store->store()->read();
    reply = summarize_task_progress(*locked, *query, now_of(routes));
  }
  co_return http::json_reply(task_progress_json(reply));
}

void register_activity_routes(http::Router& router, ActivityRoutes routes) {
  auto shared = std::make_shared<const ActivityRoutes>(std::move(routes));
  http::RouteTraits relayed;
  relayed.in_owner_broker_set = true;
  router.get(kTaskProgressPath, [shared](http::Request& r) { return get_task_progress(*shared, r); }, relayed);
  router.get(kTaskActivityPath, [shared](http::Request& r) { return list_task_activity(*shared, r); }, relayed);
  router.post(kTaskActivityPath, [shared](http::Request& r) { return ingest_task_activity_route(*shared, r); },
              auth::kTaskActivityRouteTraits);
}

}  // namespace ombrel::tasks
