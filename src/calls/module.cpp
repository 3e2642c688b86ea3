#include "calls/module.hpp"

#include <utility>

namespace ombrel::calls {

http::ModuleOf<CallsService> calls_module(std::shared_ptr<voice::VoiceService> voice,
                                          std::shared_ptr<chat::ChatState> chat,
                                          std::shared_ptr<sessions::SessionsService> sessions) {
  auto service = std::make_shared<CallsService>(std::move(voice), std::move(chat), std::move(sessions));
  return {http::service_module("calls", service), service};
}

}  // namespace ombrel::calls
