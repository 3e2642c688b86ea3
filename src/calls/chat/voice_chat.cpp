#include "calls/chat/voice_chat.hpp"

#include "store/app_store.hpp"

namespace ombrel::calls {

namespace asio = boost::asio;

asio::awaitable<sessions::ApiResult<records::Session>> resolve_voice_chat(const sessions::SessionsContext& ctx,
                                                                          std::string session_id,
                                                                          std::string agent_id) {
  const core::Error unknown{"Unknown voice target", core::ErrorCode::not_found};
  if (session_id.empty() || session_id.size() > 256 || agent_id.size() > 64) co_return std::unexpected(unknown);
  {
    auto locked = co_await ctx.store->read();
    if (!locked->agents.contains(agent_id)) co_return std::unexpected(unknown);
  }
  auto session = co_await sessions::check_session_agent(ctx, std::move(session_id), std::move(agent_id));
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (session->archived) {
    co_return std::unexpected(core::Error{"Archived chats are read-only for voice", core::ErrorCode::conflict});
  }
  co_return std::move(*session);
}

asio::awaitable<sessions::ApiResult<void>> validate_app_view(const sessions::SessionsContext& ctx,
                                                             const voice::AppView& view) {
  if (!voice::app_view_page_valid(view.page)) {
    co_return std::unexpected(core::Error{"Invalid app view", core::ErrorCode::invalid_input});
  }
  if (!view.session_id && !view.agent_id) co_return sessions::ApiResult<void>{};
  if (!view.session_id || !view.agent_id) {
    co_return std::unexpected(core::Error{"App view requires both session and agent", core::ErrorCode::invalid_input});
  }
  auto chat = co_await resolve_voice_chat(ctx, *view.session_id, *view.agent_id);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  co_return sessions::ApiResult<void>{};
}

namespace {

asio::awaitable<std::optional<core::Error>> check_voice_app_view(std::shared_ptr<const sessions::SessionsContext> ctx,
                                                                 voice::AppView view) {
  auto checked = co_await validate_app_view(*ctx, view);
  if (!checked) co_return std::move(checked.error());
  co_return std::nullopt;
}

}  // namespace

voice::VoiceContextDeps::AppViewCheck voice_app_view_check(sessions::SessionsContext ctx) {
  auto shared = std::make_shared<const sessions::SessionsContext>(std::move(ctx));
  return [shared](const voice::AppView& view) { return check_voice_app_view(shared, view); };
}

}  // namespace ombrel::calls
