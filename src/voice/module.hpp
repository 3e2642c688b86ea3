#pragma once

// The voice module: speech, the broker and its routes, the relays, the quick
// workers. Relayed voice calls end at the stop, not after up to 900 s: those
// on the owner broker's hand-over sockets hold no connection the server's
// stop closes.

#include <memory>
#include <utility>

#include "http/module.hpp"
#include "store/handle.hpp"
#include "voice/service.hpp"

namespace ombrel::voice {

// `auth` is asked whether a call owner's sign-in still holds (none: not
// asked).
inline http::ModuleOf<VoiceService> voice_module(const http::ModuleContext& context, VoiceServiceSettings settings,
                                                 store::StoreHandle store,
                                                 std::shared_ptr<const auth::AuthState> auth) {
  auto service = std::make_shared<VoiceService>(
      context.service, std::move(settings),
      VoiceCollaborators{std::move(store), std::move(auth), context.next_executor});
  return {http::service_module("voice", service), service};
}

}  // namespace ombrel::voice
