#pragma once

// GET and POST /api/tovrin/plugin-health: the plugins service's doctor
// report behind the admin origin check. GET lets a due refresh start, POST
// asks for one at once; neither waits for the doctor.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "admin/service.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"

namespace ombrel::admin {

boost::asio::awaitable<http::Reply> get_plugin_health(const AdminService& service, http::Request& request);
boost::asio::awaitable<http::Reply> refresh_plugin_health(const AdminService& service, http::Request& request);

// The service must have been handed the plugins service.
void register_plugin_health_routes(http::Router& router, std::shared_ptr<const AdminService> service);

}  // namespace ombrel::admin
