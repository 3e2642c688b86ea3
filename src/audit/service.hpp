#pragma once

// The audit service of one data folder: the security audit ledger (whose
// handle holds the lock of its continuity manifest, so the manifest has one
// writer at a time) and the activity log with the count of entries it lost.
// Built once at start-up and handed to whoever writes either; two services
// (two test folders) share nothing.

#include <filesystem>
#include <memory>

#include "audit/activity_log.hpp"
#include "audit/error.hpp"
#include "audit/ledger/ledger.hpp"
#include "http/routing/route_sets.hpp"

namespace ombrel::audit {

class AuditService {
 public:
  // Opens the ledger at `ledger_path` as start-up does
  // (open_security_audit_log: verified, a stale manifest repaired and
  // recorded) beside the activity log at `activity_log`, both stamped on
  // `clock` (which outlives the service).
  static AuditResult<std::shared_ptr<AuditService>> open(const std::filesystem::path& ledger_path,
                                                         std::filesystem::path activity_log, core::Clock& clock);

  // Over a ledger handle already open.
  AuditService(std::shared_ptr<SecurityAuditLog> ledger, std::filesystem::path activity_log,
               const core::Clock& clock);
  AuditService(const AuditService&) = delete;
  AuditService& operator=(const AuditService&) = delete;

  // The ledger's query route (query_route.hpp), on the main router.
  void register_routes(http::RouteSets& routes) const;

  const std::shared_ptr<SecurityAuditLog>& ledger() const { return ledger_; }
  ActivityLog& activity() { return activity_; }

 private:
  std::shared_ptr<SecurityAuditLog> ledger_;
  ActivityLog activity_;
};

}  // namespace ombrel::audit
