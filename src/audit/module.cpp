#include "audit/module.hpp"

namespace ombrel::audit {

AuditResult<http::ModuleOf<AuditService>> audit_module(const http::ModuleContext& context,
                                                       const AuditSettings& settings) {
  auto opened = AuditService::open(settings.ledger_path, settings.activity_log_path, context.service);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<AuditService> service = std::move(*opened);
  return http::ModuleOf<AuditService>{http::service_module("audit", service), service};
}

}  // namespace ombrel::audit
