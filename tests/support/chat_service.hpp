#pragma once

// A fresh chat service for one test: its registries, broadcast and voice
// calls are its own, so nothing a test leaves behind reaches the next.

#include <memory>
#include <utility>

#include "chat/service.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/layout.hpp"
#include "voice/session/live_calls.hpp"
#include "support/service_context.hpp"
#include "support/store_service.hpp"

namespace ombrel::test {

// Over `store`, on `clock`, with the given transports and launch-retry
// seams; the platform's layout and the data folder as the environment says
// when it is built.
inline std::shared_ptr<chat::ChatService> make_chat_service(core::Clock& clock, store::StoreServicePtr store,
                                                            chat::ChatLaunchDeps launch = {},
                                                            chat::LaunchRetryDeps retry = {}) {
  return std::make_shared<chat::ChatService>(service_context_on(clock), std::move(store), std::make_shared<voice::Calls>(),
                                             chat_config_from_environment(), std::move(launch), std::move(retry));
}

// The same on the real clock, for the tests whose turns run real children,
// sockets or the platform's service, or wait in real time.
inline std::shared_ptr<chat::ChatService> make_chat_service(store::StoreServicePtr store,
                                                            chat::ChatLaunchDeps launch = {},
                                                            chat::LaunchRetryDeps retry = {}) {
  return make_chat_service(core::real_clock(), std::move(store), std::move(launch), std::move(retry));
}

// For a test that needs only the registries: an empty store in memory that
// nothing may save (its path is empty).
inline std::shared_ptr<chat::ChatService> make_chat_service() {
  return make_chat_service(
      ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()), std::string()));
}

}  // namespace ombrel::test
