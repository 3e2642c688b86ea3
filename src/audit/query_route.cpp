#include "audit/query_route.hpp"

#include <vector>

#include "audit/service.hpp"
#include "core/runtime/blocking.hpp"
#include "core/time/time.hpp"
#include "http/routing/router.hpp"
#include "json/writer.hpp"

namespace ombrel::audit {

namespace {

namespace asio = boost::asio;

struct TimeBounds {
  std::optional<core::DateTime> from;
  std::optional<core::DateTime> to;
};

struct ChainState {
  std::string_view state;
  std::optional<std::string> reason;
};

bool keep(const AuditRecord& r, const SecurityAuditQuery& q, const TimeBounds& t) {
  if (q.action && r.action != *q.action) return false;
  if (q.target && r.target != *q.target) return false;
  if (q.result && r.result != *q.result) return false;
  if (t.from && r.timestamp < *t.from) return false;
  if (t.to && r.timestamp > *t.to) return false;
  return true;
}

std::string reply_body(const std::vector<AuditRecord>& page, const std::optional<std::string>& next_cursor,
                       const ChainState& chain, const SecurityAuditLog& log) {
  std::string out;
  out.reserve(256 + page.size() * 640);
  json::Writer w(out);
  w.begin_object();
  w.plain_key("records");
  w.begin_array();
  for (const AuditRecord& r : page) {
    w.element();
    append_audit_record_line(out, r);
  }
  w.end_array();
  w.plain_key("next_cursor");
  if (next_cursor) {
    w.string(*next_cursor);
  } else {
    w.null();
  }
  w.plain_key("chain_verified");
  w.boolean(chain.state == "verified");
  w.plain_key("chain_state");
  w.begin_object();
  w.plain_key("state");
  w.string(chain.state);
  if (chain.reason) {
    w.plain_key("reason");
    w.string(*chain.reason);
  }
  w.end_object();
  w.plain_key("retention");
  w.begin_object();
  w.plain_key("files");
  w.unsigned_integer(log.max_files());
  w.plain_key("bytes_per_file");
  w.unsigned_integer(log.bytes_per_file());
  w.plain_key("append_only");
  w.boolean(true);
  w.plain_key("clock");
  w.string("backend-utc");
  w.end_object();
  w.end_object();
  return out;
}

std::optional<http::Reply> parse_bounds(const SecurityAuditQuery& q, TimeBounds& out) {
  for (auto [text, slot] : {std::pair{&q.from, &out.from}, std::pair{&q.to, &out.to}}) {
    if (!*text) continue;
    auto parsed = core::parse_rfc3339(**text);
    if (!parsed) return http::query_rejection(core::date_time_error_message(parsed.error()));
    *slot = *parsed;
  }
  return std::nullopt;
}

}  // namespace

http::Reply query_security_audit(SecurityAuditLog& log, const SecurityAuditQuery& query) {
  TimeBounds bounds;
  if (auto rejected = parse_bounds(query, bounds)) return std::move(*rejected);
  std::uint64_t page_size = query.limit.value_or(kDefaultAuditPageSize);
  if (page_size == 0) page_size = 1;
  if (page_size > kMaxAuditPageSize) page_size = kMaxAuditPageSize;

  std::optional<http::Reply> failure;
  ChainState chain{"verified", std::nullopt};
  std::vector<AuditRecord> page;
  std::optional<std::string> next_cursor;

  log.inspect([&](const LedgerInspection& view) {
    if (view.poisoned) {
      failure = http::error_response(400, SecurityAuditError::invalid("writer lock poisoned").text());
      return;
    }
    if (view.read_error) {
      const SecurityAuditError& e = *view.read_error;
      switch (e.kind) {
        case SecurityAuditError::Kind::Io:
          failure = http::error_response(503, e.text());
          return;
        case SecurityAuditError::Kind::InvalidRecord:
          chain = {"degraded", "ledger records could not be read: " + e.message};
          break;
        case SecurityAuditError::Kind::ChainBroken:
          chain = {"failed", "hash chain verification failed: " + e.message};
          break;
      }
    } else if (view.chain_error) {
      chain = {"failed", "hash chain verification failed: " + view.chain_error->text()};
    } else if (!view.manifest) {
      const SecurityAuditError& e = view.manifest.error();
      if (e.is_not_found()) {
        chain = {"degraded", std::string("retention continuity manifest is missing")};
      } else {
        chain = {"degraded", "retention continuity could not be confirmed: " + e.text()};
      }
    }

    // Newest first, filtered; then everything up to and including the
    // cursor's record is skipped.
    bool after_cursor = !query.cursor.has_value();
    for (auto file = view.generations.rbegin(); file != view.generations.rend(); ++file) {
      for (auto r = file->rbegin(); r != file->rend(); ++r) {
        if (!keep(*r, query, bounds)) continue;
        if (!after_cursor) {
          if (r->event_id == *query.cursor) after_cursor = true;
          continue;
        }
        if (page.size() == page_size) {
          next_cursor = page.back().event_id;
          return;
        }
        page.push_back(*r);
      }
    }
    if (!after_cursor) {
      failure = http::error_response(400, SecurityAuditError::invalid("cursor not found").text());
    }
  });
  if (failure) return std::move(*failure);
  return http::json_reply(reply_body(page, next_cursor, chain, log));
}

namespace {

asio::awaitable<http::Reply> serve_query(std::shared_ptr<SecurityAuditLog> log, http::Request& request) {
  auto query = http::read_query<SecurityAuditQuery>(request);
  if (!query) co_return std::move(query.error());
  co_return co_await core::blocking([log, q = std::move(*query)] { return query_security_audit(*log, q); });
}

}  // namespace

http::Handler security_audit_query_handler(std::shared_ptr<SecurityAuditLog> log) {
  return [log = std::move(log)](http::Request& request) { return serve_query(log, request); };
}

void register_audit_routes(http::Router& router, std::shared_ptr<SecurityAuditLog> log) {
  router.get("/api/security/audit", security_audit_query_handler(std::move(log)));
}

void AuditService::register_routes(http::RouteSets& routes) const { register_audit_routes(routes.main, ledger_); }

}  // namespace ombrel::audit
