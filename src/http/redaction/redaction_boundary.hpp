#pragma once

#include "http/handler.hpp"
#include "http/server/static_files.hpp"

namespace ombrel::http {

// The outermost layer of the application: every JSON reply leaves through
// the display sanitiser (see redaction/boundary.hpp for the rules), less
// what the answering route declared in its RouteTraits::boundary.
Middleware redaction_boundary_middleware();

// The web client's JSON files pass the same rewrite, once, as they enter the
// static file service's memory cache (the boundary passes cached file bodies
// without looking at them); one that cannot be rewritten is answered with
// the boundary's failure reply.
StaticFilesOptions redacted_static_files_options(StaticFilesOptions options = {});

}  // namespace ombrel::http
