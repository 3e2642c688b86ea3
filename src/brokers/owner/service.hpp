#pragma once

// The owner broker: the socket relayed requests arrive on and its accept
// loop. Start-up builds it once the routers are assembled, with the route
// set relayed requests run through, starts it after every module and before
// the server listens, and stops it first once the listener has closed (the
// socket goes, the record is cleared and the admission lock ends while the
// runtime still runs), before any module stops. Its file is read at the
// start; a refused file or socket is the start's error, with its own line.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brokers/owner/owner_config.hpp"
#include "core/error.hpp"
#include "core/service_context.hpp"
#include "http/routing/router.hpp"

namespace ombrel::core {
class Runtime;
}

namespace ombrel::audit {
class SecurityAuditLog;
}

namespace ombrel::brokers {

class OwnerBrokerService {
 public:
  // Relayed requests run through `route_set`, each recorded in
  // `security_audit`; the connections' waits are scaled by `duration_scale`.
  OwnerBrokerService(core::Runtime& runtime, const core::ServiceContext& context, OwnerBrokerInputs inputs,
                     std::shared_ptr<const http::Router> route_set,
                     std::shared_ptr<audit::SecurityAuditLog> security_audit, double duration_scale);

  // Reads the file and, when there is one, opens the socket and starts the
  // accept loop. The error is the refusal's whole line.
  core::Result<void> start();
  void stop();

 private:
  core::Result<void> start_listener();

  core::Runtime& runtime_;
  const core::ServiceContext context_;
  const OwnerBrokerInputs inputs_;
  std::shared_ptr<const http::Router> route_set_;
  std::shared_ptr<audit::SecurityAuditLog> security_audit_;
  const double duration_scale_;
  // Held for the life of the service: its socket and its permits belong to
  // the broker that serves relayed requests.
  std::optional<OwnerBrokerConfig> config_;
  std::function<void()> stop_;
};

}  // namespace ombrel::brokers
