#pragma once

#include "http/handler.hpp"

namespace ombrel::redaction {

// The outermost layer of the application: every JSON reply leaves through
// the display sanitiser (see boundary.hpp for the rules).
http::Middleware redaction_boundary_middleware();

}  // namespace ombrel::redaction
