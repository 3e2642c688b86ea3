#include "audit/service.hpp"

#include <utility>

#include "audit/startup.hpp"

namespace ombrel::audit {

AuditResult<std::shared_ptr<AuditService>> AuditService::open(const std::filesystem::path& ledger_path,
                                                              std::filesystem::path activity_log,
                                                              const core::ServiceContext& context) {
  auto ledger = open_security_audit_log(ledger_path, context);
  if (!ledger) return audit_failure(std::move(ledger.error()));
  return std::make_shared<AuditService>(std::move(*ledger), std::move(activity_log), context);
}

AuditService::AuditService(std::shared_ptr<SecurityAuditLog> ledger, std::filesystem::path activity_log,
                           const core::ServiceContext& context)
    : context_(context), ledger_(std::move(ledger)), activity_(std::move(activity_log), context_.clock) {}

}  // namespace ombrel::audit
