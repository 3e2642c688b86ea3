#include "files/module.hpp"

#include <utility>

namespace ombrel::files {

http::ModuleOf<FilesService> files_module(const http::ModuleContext& context, FilesSettings settings, FilesFleet fleet) {
  auto service = std::make_shared<FilesService>(context.service, std::move(settings), std::move(fleet));
  return {http::service_module("files", service), service};
}

}  // namespace ombrel::files
