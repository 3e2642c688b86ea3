#pragma once

// The one way a subsystem binds its handlers to its state: a handler is a
// plain function of the state and the request, and route_binder(state)
// turns it into the router's Handler, holding the state for as long as the
// route exists.
//
//   const auto bind = http::route_binder(service);   // a shared_ptr<Service>
//   router.get("/api/things", bind(&list_things));   // list_things(Service&, Request&)
//
// A handler that takes the state as held (a context struct, a shared_ptr it
// keeps) gets the route's copy; one that takes what a pointer points to gets
// it dereferenced.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "http/handler.hpp"

namespace ombrel::http {

namespace detail {

template <class T>
concept PointerLike = requires(const T& t) {
  *t;
  static_cast<bool>(t);
} && !std::is_array_v<T>;

// A handler that takes the state as held (a shared_ptr it keeps) gets it so;
// any other gets it dereferenced.
template <class State, class Fn>
auto call_bound(const State& state, const Fn& handler, Request& request) {
  if constexpr (std::is_invocable_v<const Fn&, const State&, Request&>) {
    return std::invoke(handler, state, request);
  } else {
    static_assert(PointerLike<State>, "a handler takes the bound state or what it points to, then the request");
    return std::invoke(handler, *state, request);
  }
}

}  // namespace detail

template <class State>
auto route_binder(State state) {
  return [state = std::move(state)](auto handler) -> Handler {
    return [state, handler](Request& request) { return detail::call_bound(state, handler, request); };
  };
}

// The same, each call going through `through(state, handler, request)`: a
// subsystem's one wrapper of its handlers (the error mapping they share, the
// caller's identity taken from the request).
template <class State, class Through>
auto route_binder(State state, Through through) {
  return [state = std::move(state), through](auto handler) -> Handler {
    return [state, through, handler](Request& request) { return std::invoke(through, state, handler, request); };
  };
}

}  // namespace ombrel::http
