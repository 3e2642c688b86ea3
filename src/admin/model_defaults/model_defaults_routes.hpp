#pragma once

// GET and PATCH /api/tovrin/model-defaults: the platform's default model
// route (primary and fallback chain) with every profile's route and the
// scheduled jobs' counts. Every read first adopts the root config.yaml's
// route into the store; an update checks the catalogue, then writes
// config.yaml (with a backup, under the platform file's writer lock) and the
// store second.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "admin/secrets/secrets_file.hpp"
#include "admin/service.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "records/administration.hpp"

namespace ombrel::admin {

// Adopts the root config.yaml's complete route into the store settings. The
// file is read and parsed before the store's write lock is taken; the store
// is saved only when its defaults change (or an earlier adoption could not
// be saved). Never fails towards the caller: a save failure leaves one
// diagnostic line.
boost::asio::awaitable<void> sync_model_defaults_from_config(const AdminService& service);

// The update's file work: config.yaml read, edited and replaced (with its
// backup) under the writer lock every writer of the platform's config files
// shares, so no concurrent change is lost between the read and the rename.
// A missing file counts as empty; any other read failure (unreadable, too
// large, not UTF-8) is "read config failed: ..." and nothing is written.
// Returns the backup's display path (none without an earlier file), or the
// edit's or the writer's failure text.
std::expected<std::optional<std::string>, std::string> write_root_model_defaults(
    const std::filesystem::path& path, const records::ModelDefaultPair& primary,
    const std::vector<records::ModelDefaultPair>& chain, const std::string& home, const core::Clock& clock,
    core::FileSystem& files);

// The view both routes answer with, after the same-origin guard and the
// sync.
boost::asio::awaitable<AdminResult<records::ModelDefaultsReply>> read_model_defaults(const AdminService& service,
                                                                                     const http::Headers& headers);

boost::asio::awaitable<http::Reply> get_model_defaults(const AdminService& service, http::Request& request);
boost::asio::awaitable<http::Reply> update_model_defaults(const AdminService& service, http::Request& request);

void register_model_defaults_routes(http::Router& router, std::shared_ptr<const AdminService> service);

}  // namespace ombrel::admin
