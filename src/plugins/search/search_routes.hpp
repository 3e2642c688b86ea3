#pragma once

// POST /api/plugins/search (the community index's hits as checked discovery
// data) and POST /api/plugins/pack/preview (an offered pack classified,
// never fetched). Both read their body, then refuse a request of a foreign
// origin before anything else runs; neither installs or stores anything.

#include <boost/asio/awaitable.hpp>

#include "http/reply.hpp"
#include "http/request.hpp"

namespace ombrel::plugins {

class PluginsService;

boost::asio::awaitable<http::Reply> search_plugins(const PluginsService& service, http::Request& request);
boost::asio::awaitable<http::Reply> preview_plugin_pack(const PluginsService& service, http::Request& request);

}  // namespace ombrel::plugins
