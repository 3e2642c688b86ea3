#include "files/service.hpp"

#include <utility>

namespace ombrel::files {

namespace {

std::shared_ptr<const GatewayFiles> gateway_files(const core::ServiceContext& context, const tovrin::Layout& layout,
                                                  FilesTokens tokens) {
  auto files = std::make_shared<GatewayFiles>();
  files->places = FilePlaces{layout.home(), layout.profiles_root()};
  files->tokens = std::move(tokens);
  files->blocking = &context.blocking;
  return files;
}

}  // namespace

FilesService::FilesService(const core::ServiceContext& context, FilesSettings settings)
    : layout_(std::move(settings.layout)), gateway_(gateway_files(context, *layout_, std::move(settings.tokens))) {}

void FilesService::register_routes(http::RouteSets& routes) const {
  routes.open.merge(build_internal_files_router(gateway_));
}

}  // namespace ombrel::files
