#pragma once

// POST /api/tovrin/model-defaults/apply-profiles and
// POST /api/tovrin/model-defaults/apply-cron-jobs: the stored model defaults
// pushed into every profile's config.yaml, or made the scheduler's fallback
// chain in the root config.yaml. Both answer one outcome item per target and
// then bring the store's agents or scheduled jobs in line with the files:
// every file is read before the store's write lock is taken.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "admin/service.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"

namespace ombrel::admin {

boost::asio::awaitable<http::Reply> apply_model_defaults_to_profiles(const AdminService& service,
                                                                     http::Request& request);
boost::asio::awaitable<http::Reply> apply_model_defaults_to_cron_jobs(const AdminService& service,
                                                                      http::Request& request);

// The profile route always; the scheduler's only with the cron service.
void register_model_defaults_apply_routes(http::Router& router, std::shared_ptr<const AdminService> service);

}  // namespace ombrel::admin
