#pragma once

// The chat module: the chat runs (their registries, launch, routes and retry
// worker), and the session routes, which reach the chat's turns. At the
// stop the children are asked first, so that their grace runs while the
// agent service stops; the turns under way are then waited for.

#include <memory>

#include "chat/service.hpp"
#include "http/module.hpp"

namespace ombrel::approvals {
struct Registry;
}

namespace ombrel::chat {

// What the chat's turns work with besides the store.
struct ChatCollaborators {
  std::shared_ptr<voice::Calls> calls;
  std::shared_ptr<tovrin::Platform> platform;
  std::shared_ptr<approvals::Registry> approvals;
  std::shared_ptr<sessions::SessionsService> sessions;
  std::shared_ptr<runs::RunsService> runs;
};

http::ModuleOf<ChatService> chat_module(const http::ModuleContext& context, store::StoreServicePtr store,
                                        ChatConfig config, ChatCollaborators collaborators);

}  // namespace ombrel::chat
