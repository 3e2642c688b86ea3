#pragma once

// The routers a subsystem's service registers its routes on
// (`register_routes(http::RouteSets&)`): start-up hands every service the
// same three, in the order of the module table.

#include "http/routing/router.hpp"

namespace ombrel::http {

struct RouteSets {
  // The API behind sign-in: authentication, the CSRF guard and the security
  // audit layer go around it once every service has registered.
  Router& main;
  // Routes served without a session (sign-in, pairing, the voice tool
  // bridge's own token-checked action).
  Router& open;
  // Routes only the owner broker's route set serves, beside its copy of the
  // main routes marked `in_owner_broker_set`.
  Router& owner_set;
};

}  // namespace ombrel::http
