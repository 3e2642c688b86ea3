#pragma once

#include "http/handler.hpp"
#include "http/static_files.hpp"

#include <string>
#include <vector>

namespace ombrel::http {

// The outermost layer of the application: every JSON reply leaves through
// the display sanitiser (see redaction/boundary.hpp for the rules).
Middleware redaction_boundary_middleware();

// The web client's JSON files pass the same rewrite, once, as they enter the
// static file service's memory cache (the boundary passes cached file bodies
// without looking at them); one that cannot be rewritten is answered with
// the boundary's failure reply.
StaticFilesOptions redacted_static_files_options(StaticFilesOptions options = {});

// Route layers declaring what the boundary leaves as the route made it (see
// BoundaryExemption). Whatever such a route puts there must already be
// redacted by the route itself.
Middleware boundary_keeps_members(std::vector<std::string> members);
Middleware boundary_passes_reply();

}  // namespace ombrel::http
