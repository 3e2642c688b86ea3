#include "sessions/module.hpp"

#include <utility>

namespace ombrel::sessions {

http::ModuleOf<SessionsService> sessions_module(const http::ModuleContext& context,
                                                const std::shared_ptr<store::StoreService>& store,
                                                SessionsConfig config) {
  auto service = std::make_shared<SessionsService>(store, std::move(config), context.service);
  http::Module m;
  m.name = "sessions";
  m.start = [context, service]() -> core::Result<void> {
    service->start(context.next_executor());
    return {};
  };
  m.finish = [service] { service->stop(); };
  return {std::move(m), std::move(service)};
}

}  // namespace ombrel::sessions
