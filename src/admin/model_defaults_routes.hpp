#pragma once

// GET and PATCH /api/tovrin/model-defaults: the platform's default model
// route (primary and fallback chain) with every profile's route and the
// scheduled jobs' counts. Every read first adopts the root config.yaml's
// route into the store; an update checks the catalogue, then writes
// config.yaml (with a backup, under the platform file's writer lock) and the
// store second.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "admin/secrets_file.hpp"
#include "admin/service.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "records/administration.hpp"

namespace ombrel::admin {

// Adopts the root config.yaml's complete route into the store settings. The
// file is read and parsed before the store's write lock is taken; the store
// is saved only when its defaults change (or an earlier adoption could not
// be saved). Never fails towards the caller: a save failure leaves one
// diagnostic line.
boost::asio::awaitable<void> sync_model_defaults_from_config(const AdminService& service);

// The view both routes answer with, after the same-origin guard and the
// sync.
boost::asio::awaitable<AdminResult<records::ModelDefaultsReply>> read_model_defaults(const AdminService& service,
                                                                                     const http::Headers& headers);

boost::asio::awaitable<http::Reply> get_model_defaults(const AdminService& service, http::Request& request);
boost::asio::awaitable<http::Reply> update_model_defaults(const AdminService& service, http::Request& request);

void register_model_defaults_routes(http::Router& router, std::shared_ptr<const AdminService> service);

}  // namespace ombrel::admin
