#include "chat/send/slash_preflight.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat/finish/run_persistence.hpp"
#include "chat/finish/run_stop.hpp"
#include "chat/send/skills_catalog.hpp"
#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "records/activity.hpp"
#include "runs/events/run_events.hpp"
#include "sessions/maintenance/session_naming.hpp"
#include "sessions/listing/session_tables.hpp"
#include "store/logs/activity.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;

namespace {

// The stop's answer says whether it reached a turn, names the runs it
// recorded as stopped and carries their trails, oldest run first.
void complete_stop_answer(const store::AppStore& store, const ChatTurnsStopped& stopped, SlashCommandOutcome& outcome,
                          records::Message& answer) {
  if (stopped.any()) outcome.content_message = std::string(kStopRequestedReply);
  answer.content = outcome.content_message;
  json::Value ids = json::Value::array();
  for (const records::ChatRun& run : stopped.runs) {
    ids.push_back(run.run_id);
    records::Message trail;
    attach_execution_events(store, run.run_id, trail);
    if (!trail.execution_events) continue;
    if (!answer.execution_events) answer.execution_events.emplace();
    for (auto& event : *trail.execution_events) answer.execution_events->push_back(std::move(event));
  }
  outcome.state_changes.get()["stopped_run_ids"] = std::move(ids);
}

}  // namespace

asio::awaitable<SlashCommandPreflight> run_slash_command_preflight(std::string prepared_content,
                                                                   store::StoreServicePtr service, std::string home,
                                                                   const ChatSendRequest& request,
                                                                   const core::Clock& clock, core::BlockingPool& pool,
                                                                   ChatState* chat) {
  auto parsed = parse_slash_command(prepared_content);
  if (!parsed) co_return PreflightContinue{};
  auto catalog = co_await core::blocking(pool, [home] { return collect_skill_catalog(home); });
  const ChatScope scope = classify_slash_command(*parsed, catalog);

  SlashCommandOutcome outcome;
  if (scope == ChatScope::native) {
    auto answer = answer_native_slash_command(prepared_content, request.session_id, catalog);
    if (!answer) co_return answer.error();
    outcome = std::move(*answer);
  } else if (scope == ChatScope::unsupported) {
    auto explained = explain_cli_only_command(prepared_content, request.session_id, catalog);
    if (!explained) co_return core::Error{"Unsupported slash command", core::ErrorCode::invalid_input};
    outcome = std::move(*explained);
  } else {
    co_return PreflightContinue{};
  }

  const core::DateTime now = runs::now_date_time(clock);
  SlashCommandAnswer done;
  done.user_message = slash_command_user_message(
      SlashCommandRequest{request.session_id, request.attachments, request.client_message_id}, prepared_content, now);
  done.assistant_message = slash_command_agent_message(request.session_id, outcome.content_message, outcome, now);

  // The answer is on disk before it is shown.
  auto committed = co_await service->commit(
      [&](store::AppStore& store) {
        sessions::add_session_message(store, done.user_message);
        if (scope == ChatScope::native) {
          apply_slash_command_effect(store, outcome, request.session_id, request.agent_id, now);
          if (outcome.command == "stop") {
            const ChatTurnsStopped stopped =
                chat ? stop_chat_turns(store, *chat, request.session_id, done.assistant_message.id, now)
                     : ChatTurnsStopped{};
            complete_stop_answer(store, stopped, outcome, done.assistant_message);
          }
        } else {
          sessions::apply_derived_title_if_placeholder(store, request.session_id, done.user_message.content);
        }
        sessions::add_session_message(store, done.assistant_message);
        if (scope == ChatScope::native) {
          count_agent_messages(store, request.agent_id, 2);
          sessions::record_message_activity(store, request.agent_id,
                                            fmt::format("Ombrel slash command /{} in session {}", outcome.raw_name,
                                                        request.session_id),
                                            now);
        }
      },
      store::Durability::sync);
  if (!committed.saved) co_return core::Error{committed.saved.error().message};
  done.outcome = std::move(outcome);
  co_return done;
}

}  // namespace ombrel::chat
