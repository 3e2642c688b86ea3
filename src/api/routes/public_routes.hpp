#pragma once

// The public routes of the server core: liveness, the served web client's
// build information and the discovery document a phone reads before pairing.
// They need no session and change nothing.

#include "core/service_context.hpp"
#include "http/routing/router.hpp"

namespace ombrel::api {

inline constexpr std::string_view kWellKnownDescriptor =
    R"({"mobile_protocol":1,"pairing_supported":true,"product":"tovrin-ombrel"})";

// build-info.json larger than this is refused as unreadable.
inline constexpr std::size_t kBuildInfoLimit = 4 * 1024 * 1024;

http::Handler health_handler();
// <dist_dir>/build-info.json, read afresh on every request.
// The read runs on `pool`, which outlives the handler.
http::Handler build_info_handler(std::string dist_dir, core::BlockingPool& pool);
http::Handler well_known_descriptor_handler();

// Registers GET /health, GET /build-info.json and
// GET /.well-known/tovrin-ombrel.json, in that order; `dist_dir` is the
// built web client's folder; its reads run on the context's blocking pool.
void register_core_public_routes(http::Router& router, const std::string& dist_dir,
                                 const core::ServiceContext& context);

}  // namespace ombrel::api
