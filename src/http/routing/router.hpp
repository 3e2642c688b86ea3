#pragma once

#include "http/handler.hpp"
#include "http/routing/route_traits.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::http {

// A defect in a route table, found while building it: the start refuses.
class RouteError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Routes by path first, then method.
//
// A pattern is "/"-separated segments: literal text, ":name" (one non-empty
// segment) or, last only, "*name" (the rest of the path, one or more
// segments, without the leading slash). Literal beats parameter beats rest,
// with backtracking: a literal branch that fails further down gives the
// other branches their turn. Paths are matched raw (not percent-decoded) and
// exactly: "/a/" is not "/a". Parameters are percent-decoded once matched.
//
// A path with a method it does not serve answers 405 with an allow header
// (GET implies HEAD) instead of trying other patterns; HEAD falls back to the
// GET handler. Unmatched paths go to the fallback (404 without one).
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&);
  Router& operator=(const Router&);
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers one method on a pattern. Throws RouteError on a malformed
  // pattern, a second handler for the same method and path, or patterns that
  // cannot coexist (different parameter names at one position, a parameter
  // and a rest pattern at one position).
  // `traits` is what the route declares for the layers around it.
  Router& route(std::string_view method, std::string_view pattern, Handler handler, RouteTraits traits = {});
  Router& get(std::string_view pattern, Handler h, RouteTraits t = {}) { return route("GET", pattern, std::move(h), t); }
  Router& post(std::string_view pattern, Handler h, RouteTraits t = {}) {
    return route("POST", pattern, std::move(h), t);
  }
  Router& put(std::string_view pattern, Handler h, RouteTraits t = {}) { return route("PUT", pattern, std::move(h), t); }
  Router& patch(std::string_view pattern, Handler h, RouteTraits t = {}) {
    return route("PATCH", pattern, std::move(h), t);
  }
  Router& del(std::string_view pattern, Handler h, RouteTraits t = {}) {
    return route("DELETE", pattern, std::move(h), t);
  }
  // One handler for every method of the pattern that has no handler of its own.
  Router& any(std::string_view pattern, Handler handler);

  // Takes over every route of `other`, failing like `route` on a conflict.
  // `other` must have no whole-application layers; a fallback moves over when
  // this router has none (two fallbacks conflict).
  Router& merge(Router other);

  // Wraps every route registered so far, and the 405 reply of their paths,
  // in `layer`. Never the fallback, never routes registered later.
  Router& route_layer(Middleware layer);

  // Sets the body limit of every route registered so far that has none yet
  // (a limit set closer to the routes wins). Routes without one read under
  // kDefaultBodyLimit.
  Router& body_limit(std::size_t bytes);

  // A new router of the routes whose traits have `mark` set, served by the
  // very handlers registered here (shared, never copied), without this
  // router's route layers, body limits, fallback or whole-application layers.
  Router share_marked_routes(bool RouteTraits::*mark) const;

  // The handler for requests that match no route. Route layers never wrap it.
  Router& fallback(Handler handler);

  // Wraps the whole application, every route, every 405 and the fallback,
  // including routes registered later. The last layer added is outermost.
  Router& layer(Middleware layer);

  // --- serving (read-only; safe from any number of threads) ---

  // Matches the request and records the route, its decoded parameters and
  // its body limit on it. Transports call this before reading the body;
  // `handle` does it itself when it has not been done.
  void prepare(Request& request) const;
  // Runs the request through the layers and the matched handler.
  boost::asio::awaitable<Reply> handle(Request& request) const;

  // Every registered (method, pattern), "*" for any-method routes; for tests
  // and start-up listings.
  std::vector<std::pair<std::string, std::string>> routes() const;

  struct RouteInfo {
    std::string method;  // "*" for an any-method route
    std::string pattern;
    std::size_t body_limit = kDefaultBodyLimit;
    RouteTraits traits;
  };
  // Every registered route with the limit and traits it is served under, in
  // registration order.
  std::vector<RouteInfo> route_listing() const;

 private:
  struct Table;
  struct LayerCall;
  boost::asio::awaitable<Reply> dispatch(Request& request) const;
  static boost::asio::awaitable<Reply> run_layers(const void* call, Request& request);

  std::unique_ptr<Table> table_;
};

}  // namespace ombrel::http
