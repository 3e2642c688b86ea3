#pragma once

// The one state value handed to every route of the main router: the shared
// objects that route handlers need, built once at start-up and only read
// afterwards (each guards its own mutable parts). Copying it copies shared
// pointers, nothing else.
//
// Process-wide registries of single subsystems not yet held as a service
// (terminal tabs, approvals) are not here; they belong to their subsystem.

#include <memory>

#include "api/config.hpp"
#include "auth/state.hpp"
#include "store/app_store.hpp"

namespace ombrel::audit {
class SecurityAuditLog;
}

namespace ombrel::store {
class StoreService;
}

namespace ombrel::chat {
class ChatService;
}

namespace ombrel::voice {
class Calls;
}

namespace ombrel::api {

struct ApiState {
  // The service's configuration, read once at start-up.
  std::shared_ptr<const ServiceConfig> config;
  // The application store; the same handle the persist worker holds.
  store::StoreHandle store;
  // The store as a service: its path, run-event registries and persist
  // worker. Saves, persist requests and run-event appends go through it.
  std::shared_ptr<store::StoreService> store_service;
  // Authentication and pairing.
  std::shared_ptr<auth::AuthState> auth;
  // The security audit ledger.
  std::shared_ptr<audit::SecurityAuditLog> security_audit;
  // The chat runs: their registries, launch, routes and retry worker.
  // Without one the chat routes are absent.
  std::shared_ptr<chat::ChatService> chat;
  // The live voice calls, shared with the chat service.
  std::shared_ptr<voice::Calls> voice;
};

}  // namespace ombrel::api
