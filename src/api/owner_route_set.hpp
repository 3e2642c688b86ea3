#pragma once

// The owner broker's route set: the routes an account-mode instance may
// relay, served by the very handlers of the main router but with none of its
// layers. The owner broker itself stands in for authentication (it attaches
// the caller) and for the reply boundary (it redacts what it frames back).

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "http/routing/router.hpp"

namespace ombrel::api {

// Every route of the set reads its body under this limit, the chat message
// routes included.
inline constexpr std::size_t kOwnerRouteSetBodyLimit = 2'097'152;

// The contract's routes whose handlers this service does not have yet, as
// (method, pattern): they answer the set's 404 until their subsystem
// registers them in the set. With the set they make up the whole contract.
std::span<const std::pair<std::string_view, std::string_view>> pending_owner_route_set_rows();

// The set: the routes `main` marks as served to relayed requests, with the
// handlers `main` registered (shared, not copied), each under the set's body
// limit; 404 with an empty body off the set, 405 with an allow header for a
// method a path does not serve.
http::Router build_route_twin_router(const http::Router& main);

// The set holding `keep` (the modules whose handlers it serves) for as long
// as it lives.
std::shared_ptr<const http::Router> bind_owner_route_set(http::Router set, std::shared_ptr<const void> keep);

}  // namespace ombrel::api
