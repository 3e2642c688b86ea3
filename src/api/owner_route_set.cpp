#include "api/owner_route_set.hpp"

#include <array>

namespace ombrel::api {

namespace {

// Contract rows not served yet: none, every row of the account contract has
// its route on the set.
constexpr std::array<std::pair<std::string_view, std::string_view>, 0> kPendingRows{};

struct BoundRouteSet {
  http::Router router;
  std::shared_ptr<const void> keep;
};

}  // namespace

std::span<const std::pair<std::string_view, std::string_view>> pending_owner_route_set_rows() { return kPendingRows; }

http::Router build_route_twin_router(const http::Router& main) {
  http::Router set = main.share_marked_routes(&http::RouteTraits::in_owner_broker_set);
  set.body_limit(kOwnerRouteSetBodyLimit);
  return set;
}

std::shared_ptr<const http::Router> bind_owner_route_set(http::Router set, std::shared_ptr<const void> keep) {
  auto bound = std::make_shared<const BoundRouteSet>(BoundRouteSet{std::move(set), std::move(keep)});
  return std::shared_ptr<const http::Router>(bound, &bound->router);
}

}  // namespace ombrel::api
