#pragma once

// The admin module: secrets, configuration, connectors, the admin pages,
// webhooks, model defaults and, through the plugins service, plugin health.

#include <memory>

#include "http/module.hpp"
#include "admin/service.hpp"

namespace ombrel::admin {

http::ModuleOf<AdminService> admin_module(const http::ModuleContext& context, std::shared_ptr<const tovrin::Layout> layout,
                                          std::shared_ptr<const auth::AuthState> auth, store::StoreServicePtr store,
                                          double duration_scale, std::string data_dir, cron::CronServicePtr cron,
                                          AdminSettings settings, std::shared_ptr<plugins::PluginsService> plugins);

}  // namespace ombrel::admin
