#pragma once

// The plugins subsystem's service: the installed platform's plugins, read
// through its own command line (the inventory, the search probe) and the ops
// bridge (each plugin's declared settings, and the save of one). It holds
// where the platform lives, the authentication settings the same-origin
// guard reads, the bridge's options and the duration scale; nothing is
// cached, every request asks the platform afresh.

#include <memory>

#include "auth/state.hpp"
#include "core/service_context.hpp"
#include "http/route_sets.hpp"
#include "plugins/runners.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/ops_bridge.hpp"

namespace ombrel::plugins {

class PluginsService : public std::enable_shared_from_this<PluginsService> {
 public:
  // `duration_scale` (OMBREL_TEST_DURATION_SCALE) shortens the plugin
  // commands' deadlines.
  PluginsService(const core::ServiceContext& context, std::shared_ptr<const tovrin::Layout> layout,
                 std::shared_ptr<const auth::AuthState> auth, tovrin::OpsBridgeOptions bridge_options,
                 double duration_scale);

  // GET /api/plugins/control and POST /api/plugins/control/settings on the
  // main set. The service must be held by a shared_ptr: the routes keep it.
  void register_routes(http::RouteSets& routes) const;

  core::Clock& clock() const { return context_.clock; }
  const tovrin::Layout& layout() const { return *layout_; }
  const auth::AuthConfig& auth_config() const { return auth_->config; }
  const tovrin::OpsBridgeOptions& bridge_options() const { return bridge_options_; }
  const PluginRunner& runner() const { return runner_; }

 private:
  core::ServiceContext context_;
  std::shared_ptr<const tovrin::Layout> layout_;
  std::shared_ptr<const auth::AuthState> auth_;
  tovrin::OpsBridgeOptions bridge_options_;
  PluginRunner runner_;
};

}  // namespace ombrel::plugins
