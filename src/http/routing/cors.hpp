#pragma once

#include "http/handler.hpp"

#include <string>
#include <vector>

namespace ombrel::http {

// The cross-origin policy: credentials allowed for exactly the listed
// origins (byte-for-byte; no case folding, trimming or port normalising).
struct CorsPolicy {
  std::vector<std::string> allowed_origins;
};

inline constexpr std::string_view kCorsAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
inline constexpr std::string_view kCorsAllowHeaders =
    "accept,authorization,content-type,origin,x-ombrel-deploy-token,x-ombrel-csrf";
inline constexpr std::string_view kCorsExposeHeaders = "x-request-id,x-security-audit-error";
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

// A layer over the whole application. It never refuses: every OPTIONS
// request is answered here (200, empty) with the preflight headers, and
// every other reply gets the allow-origin (only for a listed origin),
// allow-credentials, expose-headers and vary headers on its way out; vary is
// added beside any vary of the reply, the others replace the reply's own.
Middleware cors_layer(CorsPolicy policy);

}  // namespace ombrel::http
