#pragma once

// The dashboard's activity feed: the store's activity records, newest first,
// optionally cut to the first `limit`. Read-only.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/url/query_records.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "records/activity.hpp"
#include "store/handle.hpp"

namespace ombrel::tasks {

using ActivityQuery = http::LimitQuery;

// The JSON array of the records newest first (equal times in list order),
// at most `limit`.
std::string activity_feed_text(const records::ActivityList& feed, std::optional<std::uint64_t> limit);

boost::asio::awaitable<http::Reply> list_activities(store::StoreHandle store, const http::Request& request);

// GET /api/activity.
void register_activity_feed_routes(http::Router& router, store::StoreHandle store);

}  // namespace ombrel::tasks
