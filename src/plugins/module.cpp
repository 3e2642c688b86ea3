#include "plugins/module.hpp"

#include <utility>

namespace ombrel::plugins {

http::ModuleOf<PluginsService> plugins_module(const http::ModuleContext& context, std::shared_ptr<const tovrin::Layout> layout,
                                              std::shared_ptr<const auth::AuthState> auth,
                                              tovrin::OpsBridgeOptions bridge_options, double duration_scale,
                                              DoctorSettings doctor) {
  auto service = std::make_shared<PluginsService>(context.service, std::move(layout), std::move(auth), bridge_options,
                                                  duration_scale, std::move(doctor));
  return {http::service_module("plugins", service), service};
}

}  // namespace ombrel::plugins
