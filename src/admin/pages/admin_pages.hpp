#pragma once

// What the admin pages share (GET /api/tovrin/admin-status, GET
// /api/tovrin/admin, GET /api/admin/cli-parity and the two action routes):
// the administration service, the runners' timing, the redaction registry whose integrity the overview
// reports, and the one gate that lets a single curator command or live-probe
// run proceed at a time in the whole process.

#include <memory>
#include <utility>

#include "admin/cli/cli_runners.hpp"
#include "admin/service.hpp"
#include "core/async/async_mutex.hpp"
#include "core/time/clock.hpp"
#include "redaction/registry.hpp"

namespace ombrel::admin {

class AdminPagesState {
 public:
  // The pages read time from the service's clock. Without a registry they
  // use the service's own, looked up at each use: its patterns may still be
  // compiling while the routes are registered.
  explicit AdminPagesState(std::shared_ptr<const AdminService> service, CliTiming timing = {})
      : service_(std::move(service)), timing_(timing), clock_(service_->clock()) {}
  AdminPagesState(std::shared_ptr<const AdminService> service, CliTiming timing,
                  const redaction::RedactionRegistry& registry)
      : service_(std::move(service)), timing_(timing), registry_(&registry), clock_(service_->clock()) {}

  const AdminService& service() const { return *service_; }
  const CliTiming& timing() const { return timing_; }
  const redaction::RedactionRegistry& registry() const {
    return registry_ != nullptr ? *registry_ : redaction::RedactionRegistry::global();
  }
  const core::Clock& clock() const { return clock_; }
  // Held from a curator action's backup to the end of its command, and for
  // a live-probe run: two `curator run` never change the same skills at once.
  core::AsyncMutex& change_gate() { return change_gate_; }

 private:
  std::shared_ptr<const AdminService> service_;
  CliTiming timing_;
  const redaction::RedactionRegistry* registry_ = nullptr;
  const core::Clock& clock_;
  core::AsyncMutex change_gate_;
};

}  // namespace ombrel::admin
