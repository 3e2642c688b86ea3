#include "tasks/activity/activity_feed.hpp"

#include <algorithm>
#include <utility>

#include "http/url/query.hpp"
#include "json/codec.hpp"
#include "store/app_store.hpp"

namespace ombrel::tasks {

namespace asio = boost::asio;

std::string activity_feed_text(const records::ActivityList& feed, std::optional<std::uint64_t> limit) {
  std::vector<std::size_t> order(feed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Equal times keep their list order (the index breaks the tie).
  std::sort(order.begin(), order.end(), [&feed](std::size_t a, std::size_t b) {
    if (feed[a].timestamp != feed[b].timestamp) return feed[a].timestamp > feed[b].timestamp;
    return a < b;
  });
  if (limit && *limit < order.size()) order.resize(static_cast<std::size_t>(*limit));
  std::string text = "[";
  for (std::size_t i : order) {
    if (text.size() > 1) text.push_back(',');
    json::append_text(text, feed[i]);
  }
  text.push_back(']');
  return text;
}

// Written under the read lock, which concurrent feeds share.
asio::awaitable<http::Reply> list_activities(store::StoreHandle store, const http::Request& request) {
  auto query = http::read_query<ActivityQuery>(request);
  if (!query) co_return std::move(query.error());
  std::string text;
  {
    auto locked = co_await store->read();
    text = activity_feed_text(locked->activities, query->limit);
  }
  co_return http::json_reply(std::move(text));
}

void register_activity_feed_routes(http::Router& router, store::StoreHandle store) {
  // Relayed to an account's owner, with `limit` its one query key.
  http::RouteTraits relayed;
  relayed.in_owner_broker_set = true;
  router.get("/api/activity",
             [store = std::move(store)](http::Request& request) { return list_activities(store, request); }, relayed);
}

}  // namespace ombrel::tasks
