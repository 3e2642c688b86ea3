#pragma once

// The plugins module: the installed platform's plugins, the read-only
// listing and the settings save, and the doctor behind the plugin health.

#include <memory>

#include "http/module.hpp"
#include "plugins/service.hpp"

namespace ombrel::plugins {

http::ModuleOf<PluginsService> plugins_module(const http::ModuleContext& context, std::shared_ptr<const tovrin::Layout> layout,
                                              std::shared_ptr<const auth::AuthState> auth,
                                              tovrin::OpsBridgeOptions bridge_options, double duration_scale,
                                              DoctorSettings doctor);

}  // namespace ombrel::plugins
