#include "tasks/activity_feed.hpp"

#include <algorithm>
#include <utility>

#include "http/query.hpp"
#include "json/codec.hpp"
#include "store/app_store.hpp"

namespace ombrel::tasks {

namespace asio = boost::asio;

std::vector<records::Activity> newest_activities(const records::ActivityList& feed,
                                                 std::optional<std::uint64_t> limit) {
  // Sort indices, not records: only the kept records are copied.
  std::vector<std::size_t> order(feed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Equal times keep their list order (the index breaks the tie).
  std::sort(order.begin(), order.end(), [&feed](std::size_t a, std::size_t b) {
    if (feed[a].timestamp != feed[b].timestamp) return feed[a].timestamp > feed[b].timestamp;
    return a < b;
  });
  if (limit && *limit < order.size()) order.resize(static_cast<std::size_t>(*limit));
  std::vector<records::Activity> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(feed[i]);
  return out;
}

asio::awaitable<http::Reply> list_activities(store::StoreHandle store, const http::Request& request) {
  auto query = http::read_query<ActivityQuery>(request);
  if (!query) co_return std::move(query.error());
  std::vector<records::Activity> kept;
  {
    auto locked = co_await store->read();
    kept = newest_activities(locked->activities, query->limit);
  }
  co_return http::json_reply(json::to_text(kept));
}

void register_activity_feed_routes(http::Router& router, store::StoreHandle store) {
  // Relayed to an account's owner, with `limit` its one query key.
  http::RouteTraits relayed;
  relayed.in_owner_broker_set = true;
  router.get("/api/activity",
             [store = std::move(store)](http::Request& request) { return list_activities(store, request); }, relayed);
}

}  // namespace ombrel::tasks
