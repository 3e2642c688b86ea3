#include "support/layout.hpp"

#include "api/settings/tovrin_settings.hpp"

#include <stdexcept>

#include "core/env/env.hpp"
#include "sessions/service.hpp"
#include "store/paths.hpp"
#include "tovrin/agents/agent_registry.hpp"

namespace ombrel::test {

core::EnvLookup lookup_of(LayoutEnv env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
}

tovrin::Layout layout_of(const LayoutEnv& env) {
  auto layout = api::resolve_layout(lookup_of(env));
  if (!layout) throw std::runtime_error(layout.error().message);
  return std::move(*layout);
}

tovrin::Layout layout_from_environment() {
  auto layout = api::resolve_layout(core::process_env());
  if (!layout) throw std::runtime_error(layout.error().message);
  return std::move(*layout);
}

std::shared_ptr<const tovrin::Layout> shared_layout_from_environment() {
  return std::make_shared<const tovrin::Layout>(layout_from_environment());
}

tovrin::Layout layout_for_home(const std::string& home) { return layout_of({{"HOME", home}}); }

std::string data_dir_from_environment(const tovrin::Layout& layout) {
  if (auto value = core::env_raw("OMBREL_DATA_DIR")) return *value;
  return store::join_path(layout.home_root(), "ombrel");
}

chat::ChatConfig chat_config_from_environment() {
  auto layout = shared_layout_from_environment();
  std::string data_dir = data_dir_from_environment(*layout);
  chat::ChatConfig config;
  config.layout = std::move(layout);
  config.data_dir = std::move(data_dir);
  return config;
}

sessions::SessionsConfig sessions_config_from_environment() {
  auto layout = shared_layout_from_environment();
  std::string data_dir = data_dir_from_environment(*layout);
  std::string store_path = store::join_path(data_dir, "store.json");
  return {std::move(layout), std::move(data_dir), std::move(store_path)};
}

void use_sessions_service(sessions::SessionsContext& ctx, std::shared_ptr<sessions::SessionsService> service) {
  ctx.layout = service->config().layout;
  ctx.agent_avatars_dir = tovrin::agent_avatars_dir(service->config().data_dir);
  ctx.profile_routes = service->profile_routes();
  if (ctx.clock == nullptr) ctx.clock = &service->clock();
  ctx.context = &service->context();
  ctx.service = std::move(service);
}

}  // namespace ombrel::test
