#pragma once

// The calls room's service: what a voice call does with chats, runs and
// sessions. Built after the chat service from the voice service, it holds
// the one room the direct calls and the scoped ChatGPT calls share and
// registers the context route, the direct calls' routes and the voice tool
// bridge's action.

#include <memory>

#include "http/routing/route_sets.hpp"

namespace ombrel::chat {
class ChatState;
}
namespace ombrel::sessions {
class SessionsService;
}
namespace ombrel::voice {
class VoiceService;
}

namespace ombrel::calls {

struct CallsRoom;

class CallsService {
 public:
  // Gives the voice service's scoped ChatGPT calls their start through the
  // room; the voice service must outlive this one.
  CallsService(std::shared_ptr<voice::VoiceService> voice, std::shared_ptr<chat::ChatState> chat,
               std::shared_ptr<sessions::SessionsService> sessions);
  ~CallsService();
  CallsService(const CallsService&) = delete;
  CallsService& operator=(const CallsService&) = delete;

  // The context route and the direct calls' routes on the main router (those
  // marked for the owner broker's set are copied there with it), the voice
  // tool bridge's action on the open router.
  void register_routes(http::RouteSets& routes);

 private:
  std::shared_ptr<voice::VoiceService> voice_;
  std::shared_ptr<sessions::SessionsService> sessions_;
  std::shared_ptr<const CallsRoom> room_;
};

}  // namespace ombrel::calls
