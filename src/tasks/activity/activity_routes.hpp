#pragma once

// The task activity routes: the bridge's reports in (POST, its own token
// besides the usual road), one task's activity and the progress summaries
// out (GET).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/time/clock.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "store/service.hpp"

namespace ombrel::tasks {

inline constexpr std::string_view kTaskActivityPath = "/api/tasks/:task_id/activity";
inline constexpr std::string_view kTaskProgressPath = "/api/tasks/progress";
inline constexpr std::string_view kIngestSource = "ombrel-task-activity-bridge";
inline constexpr std::string_view kTokenNotConfigured = "task activity bridge token is not configured";
inline constexpr std::string_view kInvalidToken = "invalid task activity bridge token";

struct ActivityRoutes {
  std::shared_ptr<store::StoreService> store;
  // OMBREL_TASK_ACTIVITY_TOKEN as read at start-up (trimmed; none when
  // unset or blank).
  std::optional<std::string> token;
  // Stamps ingested events and is the progress summaries' "now"; required,
  // and outlives the routes.
  core::Clock* clock = nullptr;
};

boost::asio::awaitable<http::Reply> ingest_task_activity_route(const ActivityRoutes& routes, http::Request& request);
boost::asio::awaitable<http::Reply> list_task_activity(const ActivityRoutes& routes, http::Request& request);
boost::asio::awaitable<http::Reply> get_task_progress(const ActivityRoutes& routes, http::Request& request);

void register_activity_routes(http::Router& router, ActivityRoutes routes);

}  // namespace ombrel::tasks
