#pragma once

// The plugins module: the installed platform's plugins, the read-only
// listing and the settings save, and the doctor behind the plugin health.

#include <memory>
#include <utility>

#include "http/module.hpp"
#include "plugins/service.hpp"

namespace ombrel::plugins {

inline http::ModuleOf<PluginsService> plugins_module(const http::ModuleContext& context,
                                                     std::shared_ptr<const tovrin::Layout> layout,
                                                     std::shared_ptr<const auth::AuthState> auth,
                                                     tovrin::OpsBridgeOptions bridge_options, double duration_scale,
                                                     DoctorSettings doctor) {
  auto service = std::make_shared<PluginsService>(context.service, std::move(layout), std::move(auth), bridge_options,
                                                  duration_scale, std::move(doctor));
  return {http::service_module("plugins", service), service};
}

}  // namespace ombrel::plugins
