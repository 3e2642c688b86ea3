#include "calls/chat/voice_progress.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "store/app_store.hpp"
#include "calls/voice_cards.hpp"
#include "voice/handoff_text.hpp"
#include "voice/voice_texts.hpp"

namespace asio = boost::asio;

namespace ombrel::calls {

namespace {

using records::ChatRunStatus;

// The event rules, applied to what the events above the cursor did as a
// whole: every tool call counts; the newest event naming a tool gives the
// phrase; failing that, a model request start gives one when none was chosen
// yet. This is what applying the rules event by event ends with.
void apply_run_activity(const records::RunEventActivity& activity, RunWatchState& state) {
  state.tool_calls += activity.tool_calls;
  if (activity.newest_tool != nullptr) {
    state.phrase = voice::describe_tool_activity(*activity.newest_tool);
  } else if (activity.model_request_started && !state.phrase) {
    state.phrase = kThinkingPhrase;
  }
}

const records::Message* final_message_of(const store::AppStore& app, const records::ChatRun& run) {
  if (!run.final_message_id) return nullptr;
  const auto messages = app.messages.find(run.ombrel_session_id);
  if (messages == app.messages.end()) return nullptr;
  for (const auto& message : messages->second) {
    if (message.id == *run.final_message_id) return &message;
  }
  return nullptr;
}

std::optional<RunResult> ended_run_result(const store::AppStore& app, const records::ChatRun& run) {
  const auto* final = final_message_of(app, run);
  switch (run.status) {
    case ChatRunStatus::completed:
      if (final != nullptr) return RunResult{final->content, true};
      return RunResult{std::string(kRunWithoutFinalMessage), false};
    case ChatRunStatus::failed_visible:
    case ChatRunStatus::cancelled_by_user:
      if (final != nullptr) return RunResult{final->content, false};
      if (run.error_summary) return RunResult{*run.error_summary, false};
      return RunResult{std::string(kRunEndedWithoutResult), false};
    default:
      return std::nullopt;
  }
}

// The result steps shared by a followed run and a failed start.
asio::awaitable<void> report_result(const CallsRoom& room, const std::string& handoff_id,
                                    const std::string& question, RunResult result,
                                    const std::shared_ptr<voice::VoiceSession>& session) {
  if (!handoff_call_live(room, *session)) co_return;
  {
    auto guard = co_await session->state_lock.lock();
    session->state.skip_assistant_transcript = true;
  }
  co_await voice::push_voice_event(
      *session, handoff_result_event(handoff_id, result.text, result.ok, session->binding().session_id));
  if (answer_card_wanted(result.ok, result.text)) {
    start_answer_card(co_await asio::this_coro::executor, room, question, std::move(result.text), handoff_id,
                      session);
  }
}

asio::awaitable<void> deliver_quick_answer(const CallsRoom& room, const std::string& handoff_id,
                                           QuickVoiceAnswer answer,
                                           const std::shared_ptr<voice::VoiceSession>& session) {
  if (!handoff_call_live(room, *session)) co_return;
  {
    auto guard = co_await session->state_lock.lock();
    session->state.skip_assistant_transcript = true;
  }
  if (answer.card) {
    co_await voice::push_voice_event(*session,
                                     {{"type", "card"}, {"handoff_id", handoff_id}, {"card", std::move(*answer.card)}});
  }
  co_await voice::push_voice_event(
      *session, handoff_result_event(handoff_id, answer.speech, true, session->binding().session_id));
  if (answer.card_ref) {
    start_card_by_ref(co_await asio::this_coro::executor, room, std::move(*answer.card_ref), handoff_id,
                      session);
  }
}

// Nothing once the call has ended: nobody would hear the result, and the
// watcher stops holding the call.
asio::awaitable<std::optional<RunResult>> follow_run(const CallsRoom& room, const std::string& handoff_id,
                                      const std::string& run_id, const std::shared_ptr<voice::VoiceSession>& session) {
  const auto& binding = session->binding();
  if (!handoff_call_live(room, *session)) co_return std::nullopt;
  co_await voice::push_voice_event(*session, {{"type", "work"},
                                              {"handoff_id", handoff_id},
                                              {"session_id", binding.session_id},
                                              {"agent_id", binding.agent_id},
                                              {"run_id", run_id},
                                              {"state", "running"}});
  const auto deadline = room.clock->mono_now() + room.watch_limit;
  RunWatchState state;
  for (;;) {
    const auto before = state.phrase;
    std::optional<RunResult> result;
    {
      auto app = co_await session->store()->read();
      result = poll_watched_run(*app, run_id, state);
    }
    if (result) co_return result;
    if (!handoff_call_live(room, *session)) co_return std::nullopt;
    if (state.phrase && state.phrase != before) {
      co_await voice::push_voice_event(*session, {{"type", "progress"},
                                                  {"handoff_id", handoff_id},
                                                  {"step", *state.phrase},
                                                  {"steps", state.tool_calls}});
    }
    if (room.clock->mono_now() >= deadline) co_return RunResult{std::string(kRunStillTracked), false};
    co_await room.clock->sleep_for(room.poll_interval);
  }
}

}  // namespace

core::Clock::Duration voice_watch_limit(double scale) {
  const std::chrono::duration<double> full = std::chrono::seconds(600);
  if (!(scale > 0 && scale <= 1)) scale = 1;
  return std::chrono::duration_cast<core::Clock::Duration>(full * scale);
}

bool handoff_call_live(const CallsRoom& room, const voice::VoiceSession& session) {
  return voice::live_voice_enabled(session, room.live_voice_feature);
}

std::optional<RunResult> poll_watched_run(const store::AppStore& app, std::string_view run_id, RunWatchState& state) {
  const auto run = app.chat_runs.find(std::string(run_id));
  if (run == app.chat_runs.end()) return RunResult{std::string(kRunDisappeared), false};
  if (auto ended = ended_run_result(app, run->second)) return ended;
  const auto events = app.chat_run_events.find(run->second.run_id);
  if (events == app.chat_run_events.end()) return std::nullopt;
  const auto& list = events->second;
  // Ids never fall within a run: the events above the cursor are the newest
  // ones, found without walking those already examined (at once when none
  // or all of them are new), and the list's marks tell what they did without
  // walking them either.
  if (list.empty() || list.back().event_id <= state.cursor) return std::nullopt;
  const auto next =
      list.front().event_id > state.cursor
          ? list.begin()
          : std::upper_bound(list.begin(), list.end(), state.cursor,
                             [](std::uint64_t cursor, const records::ChatRunEvent& e) { return cursor < e.event_id; });
  apply_run_activity(list.activity_from(static_cast<std::size_t>(next - list.begin())), state);
  state.cursor = list.back().event_id;
  return std::nullopt;
}

nlohmann::json handoff_result_event(std::string_view handoff_id, std::string_view text, bool ok,
                                    std::string_view session_id) {
  return {{"type", "result"},
          {"handoff_id", handoff_id},
          {"text", voice::clip_redacted(text, kVoiceResultBytes)},
          {"ok", ok},
          {"session_id", session_id}};
}

asio::awaitable<void> watch_voice_handoff_progress(const CallsRoom& room, HandoffOutcome outcome,
                                                   std::string handoff_id, std::string text,
                                                   std::shared_ptr<voice::VoiceSession> session) {
  if (auto* quick = std::get_if<QuickVoiceAnswer>(&outcome)) {
    co_await deliver_quick_answer(room, handoff_id, std::move(*quick), session);
    co_return;
  }
  std::optional<RunResult> result;
  if (auto* failed = std::get_if<HandoffFailed>(&outcome)) {
    result = RunResult{std::move(failed->message), false};
  } else {
    result = co_await follow_run(room, handoff_id, std::get<FollowRun>(outcome).run_id, session);
  }
  if (result) co_await report_result(room, handoff_id, text, std::move(*result), session);
}

}  // namespace ombrel::calls
