#pragma once

// The web client's settings screens: the stored UI configuration
// (GET /api/config), a connection test of a remote backend the operator is
// about to configure (POST /api/settings/remote/test) and the runtime themes
// placed in ~/.tovrin/om-themes (GET /api/themes/runtime).

#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "auth/state.hpp"
#include "core/service_context.hpp"
#include "http/routing/router.hpp"
#include "store/handle.hpp"

namespace ombrel::api {

inline constexpr std::chrono::seconds kRemoteTestTimeout{8};

boost::asio::awaitable<http::Reply> get_config(store::StoreHandle store);

// `timeout` bounds connecting and receiving the probe's reply head.
boost::asio::awaitable<http::Reply> test_remote_settings(std::shared_ptr<auth::AuthState> auth, http::Request& request,
                                                         std::chrono::milliseconds timeout = kRemoteTestTimeout);

// {"themes": [...]} from the files of `dir` (blocking file reads).
nlohmann::json runtime_themes(const std::filesystem::path& dir);
// runtime_themes of <home>/.tovrin/om-themes, read on `pool`.
boost::asio::awaitable<http::Reply> get_runtime_themes(std::string home, core::BlockingPool& pool);

// GET /api/config, POST /api/settings/remote/test, GET /api/themes/runtime;
// `home` is the user's home directory; the themes are read on the context's
// blocking pool.
void register_settings_routes(http::Router& router, store::StoreHandle store, std::shared_ptr<auth::AuthState> auth,
                              std::string home, const core::ServiceContext& context);

}  // namespace ombrel::api
