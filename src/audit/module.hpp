#pragma once

// The audit module: the security audit ledger, verified (and a stale
// continuity manifest repaired and recorded) before anything is served, and
// the activity log, with the ledger's query route.

#include <filesystem>

#include "audit/service.hpp"
#include "http/module.hpp"

namespace ombrel::audit {

struct AuditSettings {
  std::filesystem::path ledger_path;
  std::filesystem::path activity_log_path;
};

// A ledger that cannot be trusted is the error; it stops the start.
inline AuditResult<http::ModuleOf<AuditService>> audit_module(const http::ModuleContext& context,
                                                              const AuditSettings& settings) {
  auto opened = AuditService::open(settings.ledger_path, settings.activity_log_path, context.service.clock);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<AuditService> service = std::move(*opened);
  return http::ModuleOf<AuditService>{http::service_module("audit", service), service};
}

}  // namespace ombrel::audit
