#include "brokers/owner/service.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <utility>

#include "brokers/owner/accept_loop.hpp"
#include "brokers/owner/listener.hpp"
#include "brokers/owner/owner_connection.hpp"
#include "core/runtime/runtime.hpp"

namespace ombrel::brokers {

namespace {

core::Error refusal(std::string_view reason) {
  return core::Error{std::string(kOwnerBrokerRefusalPrefix) + std::string(reason)};
}

}  // namespace

OwnerBrokerService::OwnerBrokerService(core::Runtime& runtime, const core::ServiceContext& context,
                                       OwnerBrokerInputs inputs, std::shared_ptr<const http::Router> route_set,
                                       std::shared_ptr<audit::SecurityAuditLog> security_audit, double duration_scale)
    : runtime_(runtime),
      context_(context),
      inputs_(std::move(inputs)),
      route_set_(std::move(route_set)),
      security_audit_(std::move(security_audit)),
      duration_scale_(duration_scale) {}

core::Result<void> OwnerBrokerService::start() {
  auto loaded = load_owner_broker_config(inputs_, context_.files);
  if (!loaded) return std::unexpected(refusal(loaded.error()));
  if (*loaded && (*loaded)->repeated_identity_key) {
    context_.diag.line("[WARN] " + std::string(kOwnerBrokerRepeatedIdentityWarning));
  }
  config_ = std::move(*loaded);
  if (!config_) return {};
  return start_listener();
}

// The socket under its admission lock, and its accept loop.
core::Result<void> OwnerBrokerService::start_listener() {
  auto guard = set_up_owner_broker_listener(*config_->state, runtime_.next_context().get_executor());
  if (!guard) return std::unexpected(refusal(guard.error()));
  OwnerConnectionOptions options(context_.clock, context_.diag);
  options.security_audit = security_audit_;
  options = options.scaled(duration_scale_);
  auto serve = owner_connection_task(route_set_, std::move(options));
  AcceptLoopOptions loop_options(context_.clock, context_.diag);
  const auto listener_executor = guard->parts().acceptor->get_executor();
  for (std::size_t i = 0; i < runtime_.size(); ++i) {
    const boost::asio::any_io_executor worker = runtime_.context(i).get_executor();
    if (worker != listener_executor) loop_options.more_workers.push_back(worker);
  }
  stop_ = spawn_owner_broker_accept_loop(std::move(*guard), config_->state, std::move(serve), std::move(loop_options));
  return {};
}

void OwnerBrokerService::stop() {
  if (stop_) std::exchange(stop_, {})();
}

}  // namespace ombrel::brokers
