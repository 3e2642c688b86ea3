#pragma once

// The sessions module: the session routines' caches, discovery and
// background work. Its routes reach chat turns (generated titles, context
// summaries, a deleted chat's stop), so the chat module, built after this
// one, registers them with its own turns.

#include "http/module.hpp"
#include "sessions/service.hpp"

namespace ombrel::sessions {

http::ModuleOf<SessionsService> sessions_module(const http::ModuleContext& context,
                                                const std::shared_ptr<store::StoreService>& store,
                                                SessionsConfig config);

}  // namespace ombrel::sessions
