#pragma once

// The administration routes: the secrets directory (GET, POST
// /api/tovrin/secrets, DELETE /api/tovrin/secrets/:key), the configuration
// editor (GET, POST /api/tovrin/config/editor) and the connectors (GET
// /api/connectors, POST /api/connectors/connect).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "admin/service.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"

namespace ombrel::admin {

boost::asio::awaitable<http::Reply> list_agent_secrets(const AdminService& service, http::Request& request);
boost::asio::awaitable<http::Reply> save_agent_secret(const AdminService& service, http::Request& request);
boost::asio::awaitable<http::Reply> delete_agent_secret(const AdminService& service, http::Request& request);

void register_routes(http::Router& router, std::shared_ptr<const AdminService> service);

}  // namespace ombrel::admin
