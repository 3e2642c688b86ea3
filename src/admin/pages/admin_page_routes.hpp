#pragma once

// GET /api/tovrin/admin-status, GET /api/tovrin/admin, GET
// /api/admin/cli-parity, POST /api/tovrin/curator/action and POST
// /api/tovrin/admin/operation-action, sharing one AdminPagesState.

#include <memory>

#include "admin/pages/admin_pages.hpp"
#include "http/routing/router.hpp"

namespace ombrel::admin {

void register_admin_page_routes(http::Router& router, std::shared_ptr<AdminPagesState> state);

}  // namespace ombrel::admin
