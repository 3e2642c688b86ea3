#pragma once

// The files module: this host's side of the managed files, the
// token-guarded internal routes another instance browses a profile's
// declared roots through.

#include <memory>
#include <utility>

#include "http/module.hpp"
#include "files/service.hpp"

namespace ombrel::files {

inline http::ModuleOf<FilesService> files_module(const http::ModuleContext& context, FilesSettings settings,
                                                 FilesFleet fleet) {
  auto service = std::make_shared<FilesService>(context.service, std::move(settings), std::move(fleet));
  return {http::service_module("files", service), service};
}

}  // namespace ombrel::files
