#include "chat/module.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/diag.hpp"
#include "sessions/service.hpp"

namespace ombrel::chat {

namespace {

// Waits for the turns under way until `deadline`, on the thread that
// handled the stop signal (outside the runtime).
void drain(const http::ModuleContext& context, ChatService& chat, core::Clock::MonoTime deadline) {
  core::Clock& clock = context.service.clock;
  const auto limit = std::max<core::Clock::Duration>(deadline - clock.mono_now(), core::Clock::Duration::zero());
  if (boost::asio::co_spawn(context.next_executor(), chat.drain_turns(limit, clock), boost::asio::use_future).get()) {
    return;
  }
  context.service.diag.line(
      core::DiagLine("WARN")
          .text("chat turns still under way at shut-down; leaving them")
          .kv("limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(http::kStopDrainLimit).count())
          .str());
}

}  // namespace

http::ModuleOf<ChatService> chat_module(const http::ModuleContext& context, store::StoreServicePtr store,
                                        ChatConfig config, ChatCollaborators with) {
  auto chat = make_chat_service(context.service, std::move(store), std::move(with.calls), std::move(with.platform),
                                std::move(with.approvals), with.sessions, std::move(config), std::move(with.runs));
  http::Module m;
  m.name = "chat";
  m.register_routes = [chat, sessions = with.sessions](http::RouteSets& routes) {
    // Its turns name sessions and summaries, and a deleted chat's turns are
    // stopped through it.
    if (sessions) sessions->register_routes(routes, {chat->launcher(), chat->turn_stopper()});
    chat->register_routes(routes);
  };
  m.serving = [context, chat] { chat->start(context.next_executor()); };
  m.stop = [chat] { chat->stop_turns(); };
  m.drain = [context, chat](core::Clock::MonoTime deadline) { drain(context, *chat, deadline); };
  return {std::move(m), std::move(chat)};
}

}  // namespace ombrel::chat
