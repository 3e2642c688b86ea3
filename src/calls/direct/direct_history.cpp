#include "calls/direct/direct_history.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sessions/listing/session_messages.hpp"
#include "store/app_store.hpp"
#include "voice/voice_texts.hpp"

namespace ombrel::calls {

boost::asio::awaitable<nlohmann::json> voice_history_messages(const sessions::SessionsContext& ctx,
                                                              const voice::VoiceSession& session) {
  const std::string chat_id = session.chat_session_id();
  std::optional<std::string> summary;
  {
    auto locked = co_await ctx.store->read();
    auto found = locked->sessions.find(chat_id);
    if (found != locked->sessions.end()) summary = found->second.context_summary;
  }
  auto messages = co_await sessions::load_session_messages(ctx, chat_id);
  if (!messages) co_return nlohmann::json::array();
  co_return voice::build_voice_history_text(*messages, summary ? std::optional<std::string_view>(*summary)
                                                               : std::nullopt);
}

}  // namespace ombrel::calls
