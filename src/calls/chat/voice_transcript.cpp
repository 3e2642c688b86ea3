#include "calls/chat/voice_transcript.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "chat/finish/finish.hpp"
#include "chat/send/send.hpp"
#include "core/crypto/crypto.hpp"
#include "sessions/listing/session_tables.hpp"
#include "store/app_store.hpp"
#include "voice/handoff_text.hpp"
#include "voice/voice_texts.hpp"

namespace asio = boost::asio;

namespace ombrel::calls {

namespace {

bool& saved_flag(voice::VoiceEventState& state, TranscriptSource source) {
  return source == TranscriptSource::transcript_line ? state.user_saved_by_transcript : state.user_saved_by_handoff;
}

bool absorbed(voice::VoiceEventState& state, std::string_view text, TranscriptSource source) {
  if (!state.last_user_message) return false;
  if (!chat::same_normalized_text(state.last_user_message->content, text)) return false;
  bool& flag = saved_flag(state, source);
  if (flag) return false;
  flag = true;
  return true;
}

enum class StoreOutcome { stored, chat_removed };

}  // namespace

records::Message new_voice_message(const voice::VoiceSession& session, records::MessageRole role, std::string content,
                                   const core::Clock& clock, std::string_view client_prefix) {
  const auto model = voice::voice_message_model(session.provider());
  records::Message message;
  message.id = core::uuid_v4();
  message.session_id = session.binding().session_id;
  message.role = role;
  message.content = std::move(content);
  message.provider = std::string(model.provider);
  message.model = std::string(model.model);
  message.created_at = core::DateTime::from_time_point(clock.wall_now());
  message.client_message_id = std::string(client_prefix) + "voice:" + session.id() + ":" + core::uuid_v4();
  return message;
}

nlohmann::json voice_transcript_event(std::string_view role, std::string_view text, std::string_view message_id,
                                      std::string_view session_id) {
  return {{"type", "transcript"},
          {"role", role},
          {"text", voice::clip_redacted(text, kVoiceTranscriptEventBytes)},
          {"message_id", message_id},
          {"session_id", session_id}};
}

asio::awaitable<core::Result<void>> append_voice_transcript(const store::Committer& committer, std::string role,
                                                            std::string text, voice::VoiceSession& session,
                                                            TranscriptSource source, const core::Clock& clock) {
  const bool user = role == "user";
  std::optional<std::string> message_id;
  {
    auto guard = co_await session.state_lock.lock();
    if (user && absorbed(session.state, text, source)) co_return core::Result<void>{};

    auto message = new_voice_message(session, user ? records::MessageRole::user : records::MessageRole::assistant,
                                     text, clock);
    message.execution_details = std::string(kVoiceTranscriptDetails);
    const std::string chat_id = session.binding().session_id;
    auto committed = co_await committer.commit(
        [&](store::AppStore& app) -> store::Mutated<StoreOutcome> {
          const auto chat = app.sessions.find(chat_id);
          if (chat == app.sessions.end()) return store::unchanged(StoreOutcome::chat_removed);
          sessions::add_session_message(app, message);
          return {StoreOutcome::stored, true};
        },
        store::Durability::sync);
    if (committed.value == StoreOutcome::chat_removed) {
      co_return std::unexpected(core::Error{"Voice chat was removed", core::ErrorCode::not_found});
    }
    if (!committed.saved) co_return std::unexpected(core::Error{committed.saved.error().message});
    if (user) {
      session.state.last_user_message = message;
      saved_flag(session.state, source) = true;
      saved_flag(session.state,
                 source == TranscriptSource::handoff ? TranscriptSource::transcript_line : TranscriptSource::handoff) =
          false;
    }
    message_id = message.id;
  }
  co_await voice::push_voice_event(session,
                                   voice_transcript_event(role, text, *message_id, session.binding().session_id));
  co_return core::Result<void>{};
}

}  // namespace ombrel::calls
