#include "calls/service.hpp"

#include <utility>

#include "sessions/service.hpp"
#include "calls/calls_room.hpp"
#include "calls/direct/direct_routes.hpp"
#include "calls/direct/direct_start.hpp"
#include "calls/chat/voice_chat.hpp"
#include "calls/voice_service_action.hpp"
#include "voice/session/call_inputs.hpp"
#include "voice/service.hpp"

namespace ombrel::calls {

CallsService::CallsService(std::shared_ptr<voice::VoiceService> voice, std::shared_ptr<chat::ChatState> chat,
                           std::shared_ptr<sessions::SessionsService> sessions)
    : voice_(std::move(voice)), sessions_(std::move(sessions)) {
  const voice::VoiceServiceSettings& settings = voice_->settings();
  room_ = std::make_shared<const CallsRoom>(
      make_calls_room({voice_->broker(), std::move(chat), sessions_, voice_->quick_workers(), settings.layout,
                       voice_->places(), settings.live_voice_feature, settings.duration_scale}));
  // One room serves the direct calls and the scoped ChatGPT calls, which
  // open, warm and run their queue as a direct call does.
  voice_->broker()->gpt_live().deps = gpt_live_session_deps(*room_);
}

// The broker holds the scoped ChatGPT calls' deps, which hold the room's
// opening and queue worker, which hold the broker: the service ends that
// loop when it goes.
CallsService::~CallsService() { voice_->broker()->gpt_live().deps = {}; }

void CallsService::register_routes(http::RouteSets& routes) {
  voice::register_voice_context_route(routes.main, voice_->broker(),
                                      {voice_app_view_check(sessions::make_sessions_context(sessions_)),
                                       voice_->places()});
  register_direct_voice_routes(routes.main, room_);
  register_voice_service_action_route(routes.open, room_);
}

}  // namespace ombrel::calls
