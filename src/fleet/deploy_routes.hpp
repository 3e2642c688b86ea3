#pragma once

// The deploy routes' handlers, over the settings in fleet/deploy/deploy.hpp.

#include <boost/asio/awaitable.hpp>

#include "core/runtime/blocking.hpp"
#include "fleet/deploy/deploy.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

namespace ombrel::fleet {

class DeployHelperWaiter;

// GET /api/deploy/ombrel/status.
boost::asio::awaitable<http::Reply> get_ombrel_deploy_status(const DeploySettings& settings,
                                                            core::BlockingPool& pool);

// POST /api/deploy/ombrel. A started helper is handed to `helpers`, which
// reaps it; the reply does not wait for it.
boost::asio::awaitable<http::Reply> start_ombrel_deploy(const DeploySettings& settings, DeployHelperWaiter& helpers,
                                                       http::Request& request);

}  // namespace ombrel::fleet
