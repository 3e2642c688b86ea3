#pragma once

// The files module: this host's side of the managed files, the
// token-guarded internal routes another instance browses a profile's
// declared roots through.

#include <memory>

#include "http/module.hpp"
#include "files/service.hpp"

namespace ombrel::files {

http::ModuleOf<FilesService> files_module(const http::ModuleContext& context, FilesSettings settings, FilesFleet fleet);

}  // namespace ombrel::files
