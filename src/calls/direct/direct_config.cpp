#include "calls/direct/direct_config.hpp"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "calls/direct/direct_history.hpp"
#include "voice/direct/direct_call_access.hpp"
#include "voice/direct/direct_instructions.hpp"

namespace ombrel::calls {

boost::asio::awaitable<http::Reply> get_direct_voice_config(const CallsRoom& room, http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::text_reply(500, "Missing request extension: AuthSession");
  const std::string id(request.param("id").value_or(""));

  auto found = co_await voice::find_direct_voice_call(*room.broker, *caller, id);
  if (!found) co_return http::empty_reply(found.error());
  const std::shared_ptr<voice::DirectVoiceCall> call = found->handle->as_direct_call();
  if (!call) co_return http::empty_reply(404);

  nlohmann::json reply = nlohmann::json::object();
  reply["config"] = nullptr;
  if (call->provider == voice::VoiceProvider::xai) {
    // The base instructions with the conversation as it stands now, not the
    // prompt frozen at the call's start.
    const nlohmann::json history = co_await voice_history_messages(room.opening.ctx, *found->session);
    reply["config"] = voice::grok_session_config(voice::voice_history_prompt(call->instructions, history), call->voice);
  }
  co_return http::json_value_reply(reply);
}

}  // namespace ombrel::calls
