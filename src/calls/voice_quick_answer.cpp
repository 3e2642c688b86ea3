#include "calls/voice_quick_answer.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "calls/tools/voice_tool_text.hpp"
#include "chat/finish/finish.hpp"
#include "chat/launch/launch.hpp"
#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "sessions/listing/session_tables.hpp"
#include "store/app_store.hpp"
#include "voice/quick/quick_card.hpp"
#include "voice/quick/quick_worker.hpp"
#include "voice/voice_places.hpp"
#include "voice/voice_texts.hpp"

namespace ombrel::calls {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kLoggedKindMax = 32;
constexpr std::string_view kImagePrefix = "data:image/";
constexpr std::size_t kImageMinBytes = 11;

const Json* member(const std::optional<Json>& reply, const char* key) {
  if (!reply || !reply->is_object()) return nullptr;
  const auto it = reply->find(key);
  return it == reply->end() ? nullptr : &*it;
}

std::string logged_kind(const std::optional<Json>& reply) {
  const Json* kind = member(reply, "kind");
  if (kind == nullptr || !kind->is_string()) return "unavailable";
  // The kind comes from the worker: only a plain word reaches the log.
  const auto& text = kind->get_ref<const std::string&>();
  if (text.empty() || text.size() > kLoggedKindMax) return "invalid";
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return "invalid";
  }
  return text;
}

std::uint64_t logged_steps(const std::optional<Json>& reply) {
  const Json* steps = member(reply, "steps");
  if (steps == nullptr) return 0;
  if (steps->is_number_unsigned()) return steps->get<std::uint64_t>();
  if (steps->is_number_integer() && steps->get<std::int64_t>() >= 0) return steps->get<std::uint64_t>();
  return 0;
}

std::string logged_trace(const std::optional<Json>& reply) {
  const Json* trace = member(reply, "trace");
  if (trace == nullptr || !trace->is_string()) return "-";
  const auto& text = trace->get_ref<const std::string&>();
  if (text.size() > kQuickTraceBytes) return "-";
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                       c == '.' || c == '_';
    if (!plain) return "-";
  }
  return text;
}

// The first attachment's data URL when it is an image; later attachments
// are never looked at.
std::optional<std::string> handoff_image(const std::optional<records::Message>& message) {
  if (!message || !message->attachments || message->attachments->empty()) return std::nullopt;
  const auto& data_url = message->attachments->front().data_url;
  if (data_url.size() < kImageMinBytes || !data_url.starts_with(kImagePrefix)) return std::nullopt;
  return data_url;
}

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json location_json(voice::VoiceSession& session) {
  const auto place = voice::read_voice_location(session);
  if (!place || !place->location) return nullptr;
  const auto& at = *place->location;
  return Json{{"lat", finite_or_null(at.lat)},
              {"lon", finite_or_null(at.lon)},
              {"place", place->place_name ? Json(*place->place_name) : Json(nullptr)},
              {"note", voice_location_note(place->place_name, at.lat, at.lon)}};
}

asio::awaitable<Json> recent_history(voice::VoiceSession& session, const std::optional<records::Message>& handoff) {
  std::vector<records::Message> recent;
  {
    auto store = co_await session.store()->read();
    const auto list = store->messages.find(session.chat_session_id());
    if (list != store->messages.end()) {
      for (auto it = list->second.rbegin(); it != list->second.rend() && recent.size() < kQuickHistoryMessages;
           ++it) {
        if (handoff && it->id == handoff->id) continue;
        recent.push_back(*it);
      }
    }
  }
  std::reverse(recent.begin(), recent.end());
  co_return voice::build_voice_history_text(recent, std::nullopt);
}

records::Message answer_message(const CallsRoom& room, const voice::VoiceSession& session,
                                const voice::EffectiveVoiceWork& work, const std::string& speech) {
  records::Message message;
  message.id = core::uuid_v4();
  message.session_id = session.chat_session_id();
  message.role = records::MessageRole::assistant;
  message.content = speech;
  message.provider = work.provider;
  message.model = work.model;
  message.created_at = core::DateTime::from_time_point(room.clock->wall_now());
  message.execution_details = std::string(kQuickAnswerDetails);
  message.client_message_id = "voice-quick:" + session.id() + ":" + core::uuid_v4();
  return message;
}

// What the append changed, so that a failed save can take it back.
struct AppendedAnswer {
  bool stored = false;
  core::DateTime updated_before;
};

// Takes a stored answer out again: the message goes, the session's time
// goes back unless something else moved it since, and its summary follows
// the list again.
asio::awaitable<void> withdraw_answer(const CallsRoom& room, const records::Message& message,
                                      const AppendedAnswer& appended) {
  co_await room.committer.commit(
      [&](store::AppStore& app) {
        if (auto list = app.messages.find(message.session_id); list != app.messages.end()) {
          std::erase_if(list->second.edit(), [&](const records::Message& m) { return m.id == message.id; });
        }
        if (auto chat = app.sessions.find(message.session_id); chat != app.sessions.end()) {
          if (chat->second.updated_at == message.created_at) chat->second.updated_at = appended.updated_before;
        }
        sessions::refresh_session_summary(app, message.session_id);
      },
      store::Durability::sync);
}

// Appends the answer to the chat and saves; false when the chat is gone or
// the save failed (the store then holds no trace of the answer).
asio::awaitable<bool> store_answer(const CallsRoom& room, const records::Message& message) {
  auto committed = co_await room.committer.commit(
      [&](store::AppStore& app) -> store::Mutated<AppendedAnswer> {
        const auto chat = app.sessions.find(message.session_id);
        if (chat == app.sessions.end()) return store::unchanged(AppendedAnswer{});
        AppendedAnswer appended{true, chat->second.updated_at};
        sessions::add_session_message(app, message);
        return {appended, true};
      },
      store::Durability::sync);
  if (!committed.value.stored) co_return false;
  if (!committed.saved) {
    room.diag->line(fmt::format("[voice-quick] answer not saved session_id={} error={}",
                                core::diag_value(message.session_id),
                                core::diag_value(committed.saved.error().message)));
    co_await withdraw_answer(room, message, committed.value);
    co_return false;
  }
  co_return true;
}

}  // namespace

bool valid_card_ref(std::string_view ref) {
  if (ref.size() > kQuickCardRefDigits) return false;
  for (char c : ref) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string quick_answer_log_line(const std::optional<Json>& reply, std::uint64_t elapsed_ms) {
  return fmt::format("[voice-quick] answer kind={} steps={} ms={} trace={}", logged_kind(reply), logged_steps(reply),
                     elapsed_ms, logged_trace(reply));
}

asio::awaitable<Json> quick_answer_request(const std::string& text,
                                           const std::optional<records::Message>& handoff_message,
                                           const std::optional<std::string>& image,
                                           const voice::EffectiveVoiceWork& work, voice::VoiceSession& session,
                                           const core::Clock& clock) {
  Json request = Json::object();
  request["op"] = "answer";
  request["text"] = text;
  request["history"] = co_await recent_history(session, handoff_message);
  request["now"] = chat::format_local_date_text(clock);
  voice::add_voice_work_keys(request, work);
  request["agent_name"] = session.binding().agent_name;
  request["image"] = image ? Json(*image) : Json(nullptr);
  request["location"] = location_json(session);
  co_return request;
}

asio::awaitable<std::optional<QuickVoiceAnswer>> quick_voice_answer(const CallsRoom& room, std::string text,
                                                                    std::optional<records::Message> handoff_message,
                                                                    voice::VoiceSession& session) {
  const auto work = co_await voice::resolve_voice_work(session);
  if (!work) co_return std::nullopt;
  const auto image = handoff_image(handoff_message);
  if (image) {
    if (!work->provider || !work->model) co_return std::nullopt;
    if (!co_await room.quick_worker.sees_images(session.agent_id(), *work->provider, *work->model)) co_return std::nullopt;
  }
  Json request = co_await quick_answer_request(text, handoff_message, image, *work, session, *room.clock);

  const auto started = room.clock->mono_now();
  const std::optional<std::string> line =
      co_await room.quick_worker.ask(session.agent_id(), std::move(request), voice::kQuickAnswerLimit);
  const auto finished = room.clock->mono_now();
  // The card stays text until build_quick_card reads it.
  auto read = line ? voice::read_quick_reply(*line) : std::nullopt;
  std::optional<Json> reply;
  if (read) reply = std::move(read->value);
  const auto elapsed =
      finished > started ? std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count() : 0;
  room.diag->line(quick_answer_log_line(reply, static_cast<std::uint64_t>(elapsed)));

  const Json* kind = member(reply, "kind");
  if (kind == nullptr || *kind != "answer") co_return std::nullopt;
  const Json* speech_value = member(reply, "speech");
  if (speech_value == nullptr || !speech_value->is_string()) co_return std::nullopt;
  const std::string_view trimmed = core::trim(speech_value->get_ref<const std::string&>());
  if (trimmed.empty()) co_return std::nullopt;

  QuickVoiceAnswer answer;
  answer.speech = voice::clip_redacted(trimmed, kQuickSpeechBytes);
  // Redaction can leave nothing of a text that was all secret.
  if (answer.speech.empty()) co_return std::nullopt;
  if (read->card) answer.card = voice::build_quick_card(*read->card);
  if (const Json* ref = member(reply, "card_ref"); ref && ref->is_string() && valid_card_ref(ref->get<std::string>())) {
    answer.card_ref = ref->get<std::string>();
  }

  const records::Message message = answer_message(room, session, *work, answer.speech);
  if (!co_await store_answer(room, message)) co_return std::nullopt;

  co_await voice::push_voice_event(session, Json{{"type", "transcript"},
                                                 {"role", "assistant"},
                                                 {"text", voice::clip_redacted(answer.speech, kVoiceTranscriptBytes)},
                                                 {"message_id", message.id},
                                                 {"session_id", message.session_id}});
  co_return answer;
}

}  // namespace ombrel::calls
