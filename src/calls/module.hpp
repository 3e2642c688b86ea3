#pragma once

// The calls room's module: what a voice call does with chats, runs and
// sessions, built after them.

#include <memory>
#include <utility>

#include "http/module.hpp"
#include "calls/service.hpp"

namespace ombrel::calls {

inline http::ModuleOf<CallsService> calls_module(std::shared_ptr<voice::VoiceService> voice,
                                                 std::shared_ptr<chat::ChatState> chat,
                                                 std::shared_ptr<sessions::SessionsService> sessions) {
  auto service = std::make_shared<CallsService>(std::move(voice), std::move(chat), std::move(sessions));
  return {http::service_module("calls", service), service};
}

}  // namespace ombrel::calls
