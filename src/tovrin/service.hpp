#pragma once

// The tovrin folder's service, the agent platform as this server holds it: where it keeps things (the
// layout resolved at start-up), the one long-lived agent service, the
// gateways' last known inventory and the port of our own HTTP listener that
// the platform's plug-ins call back on. Built once at start-up; whoever
// starts turns, probes gateways or writes a callback address is handed it.
// Each part guards its own mutable state.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tovrin/gateways/gateway_fanout.hpp"
#include "tovrin/gateways/gateway_probe_helpers.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/agent_service/service.hpp"

namespace ombrel::tovrin {

// The platform's part of the configuration.
struct PlatformConfig {
  std::shared_ptr<const Layout> layout;
  // This service's data folder: the agent service's state folder is in it.
  std::string data_dir;
  // gateway_registry_path() as start-up resolved it.
  std::optional<std::string> gateway_registry_path;
  ServiceTimings service_timings;
};

class Platform {
 public:
  // `config.layout` is required; the agent service reads time, runs its file
  // work and writes its lines through `context`, whose pieces outlive the
  // platform.
  Platform(PlatformConfig config, const core::ServiceContext& context);
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  const Layout& layout() const { return *layout_; }
  const std::shared_ptr<const Layout>& layout_ptr() const { return layout_; }
  const std::string& data_dir() const { return data_dir_; }
  // Where the gateway fan-out finds the gateways and this device's profiles.
  GatewaySources gateway_sources() const { return {layout_, gateway_registry_path_}; }

  // The agent service's slot: started on demand by the first turn that
  // needs it, shared while it is healthy.
  ServiceSupervisor& agent_service() { return agent_service_; }

  // Gateway id to the profiles of the latest snapshot in which the gateway
  // answered; what the fan-out shows for a gateway that no longer does.
  LastKnownInventory& gateway_inventory() { return gateway_inventory_; }

  // The port this server's HTTP listener is bound to, for loopback callbacks
  // of the platform (the voice tool's grant URL). Recorded once the listener
  // is bound, so a callback never goes to a port another process may hold;
  // 0 before that.
  std::uint16_t own_api_port() const { return own_api_port_.load(std::memory_order_acquire); }
  void record_own_api_port(std::uint16_t port) { own_api_port_.store(port, std::memory_order_release); }

  // For the server's shut-down: the agent service's process group is
  // stopped, not left behind as an orphan nobody holds the token of.
  boost::asio::awaitable<void> stop();

 private:
  std::shared_ptr<const Layout> layout_;
  std::string data_dir_;
  std::optional<std::string> gateway_registry_path_;
  ServiceSupervisor agent_service_;
  LastKnownInventory gateway_inventory_;
  std::atomic<std::uint16_t> own_api_port_{0};
};

}  // namespace ombrel::tovrin
