#pragma once

// The three redaction routes of the protected API: POST /api/redaction (try
// a text), GET /api/redaction/snapshot (the rule set), GET
// /api/redaction/metrics (the counters). The replies come from
// redaction_replies.hpp;
// these handlers only read the request.

#include "http/routing/router.hpp"

namespace ombrel::api {

void register_redaction_routes(http::Router& router);

}  // namespace ombrel::api
