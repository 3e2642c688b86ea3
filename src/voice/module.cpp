#include "voice/module.hpp"

#include <utility>

namespace ombrel::voice {

http::ModuleOf<VoiceService> voice_module(const http::ModuleContext& context, VoiceServiceSettings settings,
                                          store::StoreHandle store, std::shared_ptr<const auth::AuthState> auth) {
  auto service = std::make_shared<VoiceService>(
      context.service, std::move(settings),
      VoiceCollaborators{std::move(store), std::move(auth), context.next_executor});
  return {http::service_module("voice", service), service};
}

}  // namespace ombrel::voice
