#pragma once

// GET /api/security/audit: the retained ledger page by page, newest first,
// filtered by action, target, result and time, with a verdict on its
// integrity (chain verified, continuity manifest confirmed). Reads under the
// ledger's writer lock, so the page and the verdict describe one state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "audit/ledger/ledger.hpp"
#include "http/handler.hpp"
#include "http/url/query.hpp"

namespace ombrel::http {
class Router;
}

namespace ombrel::audit {

inline constexpr std::uint64_t kDefaultAuditPageSize = 50;
inline constexpr std::uint64_t kMaxAuditPageSize = 100;

struct SecurityAuditQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> cursor;
  std::optional<std::string> action;
  std::optional<std::string> target;
  std::optional<std::string> result;
  std::optional<std::string> from;
  std::optional<std::string> to;

  static constexpr auto query_fields() {
    using http::query_field;
    return std::tuple{query_field("limit", &SecurityAuditQuery::limit),
                      query_field("cursor", &SecurityAuditQuery::cursor),
                      query_field("action", &SecurityAuditQuery::action),
                      query_field("target", &SecurityAuditQuery::target),
                      query_field("result", &SecurityAuditQuery::result),
                      query_field("from", &SecurityAuditQuery::from),
                      query_field("to", &SecurityAuditQuery::to)};
  }
};

// The reply for one query (blocking: reads the ledger).
http::Reply query_security_audit(SecurityAuditLog& log, const SecurityAuditQuery& query);

// The route's handler: reads the query string (400 when it does not fit)
// and runs the query on the blocking pool.
http::Handler security_audit_query_handler(std::shared_ptr<SecurityAuditLog> log);

// Registers GET /api/security/audit.
void register_audit_routes(http::Router& router, std::shared_ptr<SecurityAuditLog> log);

}  // namespace ombrel::audit
