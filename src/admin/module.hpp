#pragma once

// The admin module: secrets, configuration, connectors, the admin pages,
// webhooks, model defaults and, through the plugins service, plugin health.

#include <memory>
#include <utility>

#include "http/module.hpp"
#include "admin/service.hpp"

namespace ombrel::admin {

inline http::ModuleOf<AdminService> admin_module(const http::ModuleContext& context,
                                                 std::shared_ptr<const tovrin::Layout> layout,
                                                 std::shared_ptr<const auth::AuthState> auth,
                                                 store::StoreServicePtr store, double duration_scale,
                                                 std::string data_dir, cron::CronServicePtr cron,
                                                 AdminSettings settings,
                                                 std::shared_ptr<plugins::PluginsService> plugins) {
  auto service = std::make_shared<AdminService>(context.service, std::move(layout), std::move(auth),
                                                tovrin::OpsBridgeOptions{},
                                                std::move(store), duration_scale, std::move(data_dir), std::move(cron),
                                                std::move(settings), std::move(plugins));
  return {http::service_module("admin", service), service};
}

}  // namespace ombrel::admin
