#include "files/service.hpp"

#include <unistd.h>

#include <utility>

#include "files/read_routes.hpp"

namespace ombrel::files {

namespace {

std::shared_ptr<const GatewayFiles> gateway_files(const core::ServiceContext& context, const tovrin::Layout& layout,
                                                  FilesTokens tokens) {
  auto files = std::make_shared<GatewayFiles>();
  files->places = FilePlaces{layout.home(), layout.profiles_root(), ::geteuid(), &context.files};
  files->tokens = std::move(tokens);
  files->blocking = &context.blocking;
  return files;
}

std::shared_ptr<const BrowseFiles> browse_files(const core::ServiceContext& context, const GatewayFiles& gateway,
                                                FilesClientSettings settings, FilesFleet fleet) {
  auto files = std::make_shared<BrowseFiles>();
  files->places = gateway.places;
  files->client.fleet = std::move(fleet);
  files->client.settings = std::move(settings);
  files->client.tokens = gateway.tokens;
  files->client.clock = &context.clock;
  files->client.blocking = &context.blocking;
  files->client.diag = &context.diag;
  return files;
}

}  // namespace

FilesFleet files_fleet_of(const std::shared_ptr<tovrin::Platform>& platform) {
  FilesFleet fleet;
  fleet.sources = platform->gateway_sources();
  fleet.inventory = std::shared_ptr<tovrin::LastKnownInventory>(platform, &platform->gateway_inventory());
  return fleet;
}

FilesService::FilesService(const core::ServiceContext& context, FilesSettings settings, FilesFleet fleet)
    : layout_(std::move(settings.layout)),
      gateway_(gateway_files(context, *layout_, std::move(settings.tokens))),
      browse_(browse_files(context, *gateway_, std::move(settings.client), std::move(fleet))) {}

void FilesService::register_routes(http::RouteSets& routes) const {
  routes.open.merge(build_internal_files_router(gateway_));
  register_browse_routes(routes.main, browse_);
  register_read_routes(routes.main, browse_);
}

}  // namespace ombrel::files
