#pragma once

// The sessions module: the session routines' caches, discovery and
// background work. Its routes reach chat turns (generated titles, context
// summaries, a deleted chat's stop), so the chat module, built after this
// one, registers them with its own turns.

#include <utility>

#include "http/module.hpp"
#include "sessions/service.hpp"

namespace ombrel::sessions {

inline http::ModuleOf<SessionsService> sessions_module(const http::ModuleContext& context,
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
