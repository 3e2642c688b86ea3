#include "calls/voice_cards.hpp"

#include "chat/launch/launch.hpp"
#include "core/runtime/background.hpp"
#include "core/text/text.hpp"
#include "voice/quick/quick_card.hpp"
#include "voice/quick/quick_worker.hpp"
#include "voice/voice_texts.hpp"

namespace ombrel::calls {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// The shared steps of both tasks once the request is built.
asio::awaitable<void> ask_and_push_card(const CallsRoom& room, Json request, const std::string& handoff_id,
                                        voice::VoiceSession& session) {
  const auto line = co_await room.quick_worker.ask(session.agent_id(), std::move(request), voice::kQuickAnswerLimit);
  if (!line) co_return;
  const auto reply = voice::read_quick_reply(*line);
  if (!reply || !reply->value.is_object() || !reply->card) co_return;
  const auto kind = reply->value.find("kind");
  if (kind == reply->value.end() || *kind != "card") co_return;
  auto card = voice::build_quick_card(*reply->card);
  if (!card) co_return;
  if (!voice::live_voice_enabled(session, room.live_voice_feature)) co_return;
  co_await voice::push_voice_event(session,
                                   Json{{"type", "card"}, {"handoff_id", handoff_id}, {"card", std::move(*card)}});
}

}  // namespace

bool answer_card_wanted(bool run_ok, std::string_view answer) {
  return run_ok && core::trim(answer).size() >= kCardAnswerMinBytes;
}

asio::awaitable<void> request_answer_card(CallsRoom room, std::string question, std::string answer,
                                          std::string handoff_id, std::shared_ptr<voice::VoiceSession> session) {
  const auto work = co_await voice::resolve_voice_work(*session);
  if (!work) co_return;
  Json request = Json::object();
  request["op"] = "card";
  request["question"] = voice::clip_redacted(question, kCardQuestionBytes);
  request["answer"] = voice::clip_redacted(answer, kCardAnswerBytes);
  request["now"] = chat::format_local_date_text(*room.clock);
  voice::add_voice_work_keys(request, *work);
  co_await ask_and_push_card(room, std::move(request), handoff_id, *session);
}

asio::awaitable<void> request_card_by_ref(CallsRoom room, std::string card_ref, std::string handoff_id,
                                          std::shared_ptr<voice::VoiceSession> session) {
  const auto work = co_await voice::resolve_voice_work(*session);
  if (!work) co_return;
  Json request = Json::object();
  request["op"] = "card_ref";
  request["ref"] = std::move(card_ref);
  voice::add_voice_work_keys(request, *work);
  co_await ask_and_push_card(room, std::move(request), handoff_id, *session);
}

void start_answer_card(const asio::any_io_executor& executor, CallsRoom room, std::string question,
                       std::string answer, std::string handoff_id, std::shared_ptr<voice::VoiceSession> session) {
  core::spawn_background(executor, "voice-card",
                         [room = std::move(room), question = std::move(question), answer = std::move(answer),
                          handoff_id = std::move(handoff_id), session = std::move(session)]() {
                           return request_answer_card(room, question, answer, handoff_id, session);
                         });
}

void start_card_by_ref(const asio::any_io_executor& executor, CallsRoom room, std::string card_ref,
                       std::string handoff_id, std::shared_ptr<voice::VoiceSession> session) {
  core::spawn_background(executor, "voice-card",
                         [room = std::move(room), card_ref = std::move(card_ref), handoff_id = std::move(handoff_id),
                          session = std::move(session)]() {
                           return request_card_by_ref(room, card_ref, handoff_id, session);
                         });
}

}  // namespace ombrel::calls
