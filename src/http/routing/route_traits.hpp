#pragma once

// What a route declares about itself where it is registered: the rules of
// the layers around it that concern this route alone, and what the route
// listing shows for it. Layers read the traits of the matched route instead
// of knowing routes by their path.

#include <string_view>

#include "redaction/boundary.hpp"

namespace ombrel::http {

struct RouteTraits {
  enum class ReplyKind {
    kBuffered,
    kStream,   // a streamed body (SSE)
    kUpgrade,  // a protocol upgrade (WebSocket)
  };
  ReplyKind reply = ReplyKind::kBuffered;
  // A credential besides a session or a bearer token that admits callers of
  // this route, by the name the authentication layer gives it; empty: none.
  std::string_view own_credential;
  // The handler still runs when the security audit layer cannot record the
  // request (signing out must always be possible).
  bool survives_audit_failure = false;
  // The route is also served, without layers, by the owner broker's route
  // set to the requests an account-mode instance relays.
  bool in_owner_broker_set = false;
  // What the reply redaction boundary leaves as this route made it (see
  // redaction/boundary.hpp): its whole reply, or members that carry a path
  // of this service. The route's own stream emitters keep the same members.
  redaction::BoundaryExemption boundary{};
};

}  // namespace ombrel::http
