#pragma once

// The managed-files subsystem's service: this host's side of the files
// contract, the four token-guarded internal routes another instance calls,
// and the operator's side, the browse routes that answer this host's
// gateway in process and call any other gateway of the fleet, and the read
// routes that preview and download one file the same way.
// Its settings are read once at start-up: the platform's layout (where each
// profile's roots registry is) and the capability token variables (a
// process's environment cannot change from outside, so the token read at
// start is the token of every request). The registry and the roots are read
// afresh at each request.

#include <memory>

#include "core/service_context.hpp"
#include "files/browse_routes.hpp"
#include "files/gateway/client.hpp"
#include "files/contract.hpp"
#include "files/gateway/gateway_routes.hpp"
#include "files/roots.hpp"
#include "http/routing/route_sets.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/service.hpp"

namespace ombrel::files {

struct FilesSettings {
  std::shared_ptr<const tovrin::Layout> layout;
  FilesTokens tokens;
  // The gateway calls' limit (scaled at start-up) and TLS trust.
  FilesClientSettings client;
};

// The platform's gateway sources and its last-known inventory, which the
// platform keeps alive.
FilesFleet files_fleet_of(const std::shared_ptr<tovrin::Platform>& platform);

class FilesService {
 public:
  FilesService(const core::ServiceContext& context, FilesSettings settings, FilesFleet fleet);

  // The internal files routes, among the routes served without a session;
  // the browse and read routes on the main router.
  void register_routes(http::RouteSets& routes) const;

  // The home directory and the agent home the roots are judged against.
  const FilePlaces& places() const { return gateway_->places; }
  const FilesTokens& tokens() const { return gateway_->tokens; }

 private:
  std::shared_ptr<const tovrin::Layout> layout_;
  std::shared_ptr<const GatewayFiles> gateway_;
  std::shared_ptr<const BrowseFiles> browse_;
};

}  // namespace ombrel::files
