#pragma once

// The plugins page's routes: GET /api/plugins/control (the read-only
// listing) and POST /api/plugins/control/settings (one setting's save).
// Both refuse a request of a foreign origin before any child starts.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "http/routing/router.hpp"

namespace ombrel::plugins {

class PluginsService;

void register_plugin_routes(http::Router& router, std::shared_ptr<const PluginsService> service);

boost::asio::awaitable<http::Reply> get_plugins_control(const PluginsService& service, http::Request& request);
boost::asio::awaitable<http::Reply> save_plugin_settings(const PluginsService& service, http::Request& request);

}  // namespace ombrel::plugins
