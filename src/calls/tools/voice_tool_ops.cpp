#include "calls/tools/voice_tool_ops.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calls/chat/voice_chat.hpp"
#include "chat/routes/routes.hpp"
#include "chat/service.hpp"
#include "runs/events/run_events.hpp"
#include "sessions/listing/session_listing.hpp"
#include "sessions/listing/session_messages.hpp"
#include "store/app_store.hpp"
#include "voice/voice_texts.hpp"

namespace ombrel::calls {

namespace asio = boost::asio;
using Json = nlohmann::json;
using OpResult = sessions::ApiResult<Json>;

namespace {

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

const runs::LiveRunRegistry& live_runs_of(const CallsRoom& room) { return room.send.chat->live_runs(); }

// The status name as the run record's codec writes it.
Json run_status_json(const records::ChatRun& run) {
  const Json value = runs::chat_run_json_value(run);
  const auto status = value.find("status");
  return status == value.end() ? Json(nullptr) : *status;
}

Json active_run_entry(const records::ChatRun& run) {
  return Json{{"run_id", run.run_id}, {"status", run_status_json(run)}};
}

// Positions of `items`, newest `updated_at` first; equal times keep their
// order (ties go by position: std::stable_sort's buffer helper is
// deprecated in this standard library).
template <class T, class Time>
std::vector<std::size_t> newest_first(const std::vector<T>& items, Time updated_at) {
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& ta = updated_at(items[a]);
    const auto& tb = updated_at(items[b]);
    return tb < ta || (!(ta < tb) && a < b);
  });
  return order;
}

asio::awaitable<OpResult> voice_workspace(const CallsRoom& room, voice::VoiceSession& session) {
  std::vector<records::Session> chats;
  if (session.scope().is_chat()) {
    auto chat = co_await resolve_voice_chat(room.sessions, session.binding().session_id, session.binding().agent_id);
    if (!chat) co_return std::unexpected(std::move(chat.error()));
    chats.push_back(std::move(*chat));
  } else {
    auto listed = co_await sessions::list_session_records(room.sessions, std::nullopt, kVoiceSessionListLimit, false);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    chats = std::move(*listed);
  }
  const auto order =
      newest_first(chats, [](const records::Session& s) -> const core::DateTime& { return s.updated_at; });

  Json entries = Json::array();
  Json agents = Json::array();
  {
    auto store = co_await room.sessions.store->read();
    const auto active = runs::find_active_runs_by_session(store->chat_runs, live_runs_of(room), *room.send.clock);
    for (const std::size_t i : order) {
      auto& chat = chats[i];
      // Member by member: an initialiser list copies every value once more.
      Json entry = Json::object();
      const auto run = active.find(chat.id);
      entry["active_run"] = run == active.end() ? Json(nullptr) : active_run_entry(*run->second);
      entry["agent_id"] = std::move(chat.agent_id);
      entry["name"] = voice::clip_redacted(chat.name, kVoiceSessionNameBytes);
      entry["session_id"] = std::move(chat.id);
      entries.push_back(std::move(entry));
    }
    for (const auto& [id, agent] : store->agents) {
      if (session.scope().is_chat() && id != session.binding().agent_id) continue;
      agents.push_back({{"agent_id", agent.id}, {"name", agent.name}});
    }
  }
  voice::AppView view;
  {
    auto guard = co_await session.app_view_lock.lock();
    view = session.app_view;
  }
  co_return Json{{"agents", std::move(agents)},
                 {"coordinator", voice::voice_chat_binding_json(session.binding())},
                 {"current_view", voice::voice_navigation_json(view)},
                 {"limit", kVoiceSessionListLimit},
                 {"note", kVoiceWorkspaceNote},
                 {"sessions", std::move(entries)}};
}

asio::awaitable<OpResult> voice_history(const CallsRoom& room, const records::VoiceToolRequest& request,
                                        const records::Session& target) {
  auto messages = co_await sessions::load_session_messages(room.sessions, target.id);
  if (!messages) co_return std::unexpected(std::move(messages.error()));
  const std::uint64_t count = messages->size();
  const std::uint64_t end = request.offset ? count - std::min(*request.offset, count) : count;
  const std::uint64_t start = end > kVoiceHistoryPage ? end - kVoiceHistoryPage : 0;
  const std::span<const records::Message> page(messages->data() + start, end - start);
  co_return Json{
      {"agent_id", target.agent_id},
      {"has_older", end > kVoiceHistoryPage},
      {"messages", voice::build_voice_history_text(page, std::nullopt)},
      {"older_offset", count - start},
      {"session_id", target.id},
      {"summary", target.context_summary ? Json(voice::clip_redacted(*target.context_summary, kVoiceSummaryBytes))
                                         : Json(nullptr)}};
}

asio::awaitable<OpResult> voice_status(const CallsRoom& room, const records::Session& target) {
  auto store = co_await room.sessions.store->read();
  std::vector<const records::ChatRun*> runs;
  for (const auto& [id, run] : store->chat_runs) {
    if (run.ombrel_session_id == target.id) runs.push_back(&run);
  }
  const auto order =
      newest_first(runs, [](const records::ChatRun* r) -> const core::DateTime& { return r->updated_at; });
  Json recent = Json::array();
  for (std::size_t n = 0; n < order.size() && n < kVoiceRecentRuns; ++n) {
    const records::ChatRun& run = *runs[order[n]];
    recent.push_back({{"final_message_id", text_or_null(run.final_message_id)},
                      {"run_id", run.run_id},
                      {"status", run_status_json(run)}});
  }
  co_return Json{{"active_run", voice_active_run_json(*store, target.id, live_runs_of(room), *room.send.clock)},
                 {"agent_id", target.agent_id},
                 {"recent_runs", std::move(recent)},
                 {"session_id", target.id}};
}

asio::awaitable<OpResult> voice_open(voice::VoiceSession& session, const records::Session& target) {
  co_await voice::push_voice_event(session,
                                   Json{{"agent_id", target.agent_id}, {"session_id", target.id}, {"type", "navigate"}});
  co_return Json{{"accepted", true},
                 {"agent_id", target.agent_id},
                 {"session_id", target.id},
                 {"status", "navigation_requested"}};
}

// The chat an earlier "create" of the same request made, or a new one
// marked as made by it.
asio::awaitable<sessions::ApiResult<records::Session>> created_voice_chat(const CallsRoom& room,
                                                                          const std::string& marker,
                                                                          const records::VoiceToolRequest& request) {
  {
    auto store = co_await room.sessions.store->read();
    for (const auto& [id, chat] : store->sessions) {
      if (chat.source == marker) co_return chat;
    }
  }
  auto created = co_await sessions::create_chat_session(room.sessions, request.name.value_or(std::string()),
                                                        request.agent_id);
  if (!created) co_return std::unexpected(std::move(created.error()));
  created->source = marker;
  auto committed = co_await room.sessions.committer.commit(
      [&](store::AppStore& app) { app.sessions.insert_or_assign(created->id, *created); }, store::Durability::sync);
  if (!committed.saved) co_return std::unexpected(core::Error{committed.saved.error().message});
  co_return std::move(*created);
}

asio::awaitable<OpResult> voice_create(const CallsRoom& room, voice::VoiceSession& session,
                                       const records::VoiceToolRequest& request) {
  auto chat = co_await created_voice_chat(room, voice_action_marker(session.id(), request.request_id), request);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  Json run_id = nullptr;
  if (request.content) {
    auto run = co_await start_run_from_voice(room, session.owner(), chat->id, chat->agent_id, *request.content,
                                             voice_message_id(session.id(), request.request_id));
    if (!run) co_return std::unexpected(std::move(run.error()));
    run_id = *run;
  }
  co_return Json{{"accepted", true},
                 {"agent_id", chat->agent_id},
                 {"run_id", std::move(run_id)},
                 {"session_id", chat->id},
                 {"status", "created"}};
}

asio::awaitable<OpResult> voice_send(const CallsRoom& room, voice::VoiceSession& session,
                                     const records::VoiceToolRequest& request, const records::Session& target) {
  auto run = co_await start_run_from_voice(room, session.owner(), target.id, target.agent_id,
                                           request.content.value_or(std::string()),
                                           voice_message_id(session.id(), request.request_id));
  if (!run) co_return std::unexpected(std::move(run.error()));
  co_return Json{{"accepted", true},
                 {"agent_id", target.agent_id},
                 {"run_id", *run},
                 {"session_id", target.id},
                 {"status", "running"}};
}

asio::awaitable<OpResult> voice_steer(const CallsRoom& room, voice::VoiceSession& session,
                                      const records::VoiceToolRequest& request, const records::Session& target) {
  chat::SteerMessagePayload payload;
  payload.session_id = target.id;
  payload.agent_id = target.agent_id;
  payload.content = request.content.value_or(std::string());
  payload.client_message_id = voice_message_id(session.id(), request.request_id);
  // The run the agent saw is the one it may steer: a run that ended or was
  // replaced since is refused with 409.
  auto stored = co_await chat::steer_active_run(live_runs_of(room), room.sessions, *room.diag, std::move(payload),
                                                session.actor(), request.run_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return Json{{"accepted", true},
                 {"agent_id", target.agent_id},
                 {"message_id", stored->id},
                 {"run_id", text_or_null(request.run_id)},
                 {"session_id", target.id},
                 {"status", "steering_admitted"}};
}

bool needs_target(std::string_view op) {
  return op == "history" || op == "status" || op == "open" || op == "send" || op == "steer";
}

}  // namespace

std::string voice_action_marker(std::string_view call_id, std::string_view request_id) {
  return fmt::format("voice-action:{}:{}", call_id, request_id);
}

std::string voice_message_id(std::string_view call_id, std::string_view request_id) {
  return fmt::format("voice:{}:{}", call_id, request_id);
}

Json voice_active_run_json(const store::AppStore& store, std::string_view session_id,
                           const runs::LiveRunRegistry& live, const core::Clock& clock) {
  const auto active = runs::find_active_run_for_session(store.chat_runs, session_id, live, clock);
  if (!active) return nullptr;
  const auto run = store.chat_runs.find(*active);
  if (run == store.chat_runs.end()) return nullptr;
  return active_run_entry(run->second);
}

asio::awaitable<OpResult> execute_voice_tool_op(const CallsRoom& room, voice::VoiceSession& session,
                                                const records::VoiceToolRequest& request,
                                                const std::optional<records::Session>& target) {
  const std::string& op = request.op;
  if (op == "context" || op == "list") co_return co_await voice_workspace(room, session);
  if (op == "create") co_return co_await voice_create(room, session, request);
  if (!needs_target(op)) {
    co_return std::unexpected(core::Error{"Unsupported operation", core::ErrorCode::invalid_input});
  }
  if (!target) co_return std::unexpected(core::Error{"Missing target", core::ErrorCode::invalid_input});
  if (op == "history") co_return co_await voice_history(room, request, *target);
  if (op == "status") co_return co_await voice_status(room, *target);
  if (op == "open") co_return co_await voice_open(session, *target);
  if (op == "send") co_return co_await voice_send(room, session, request, *target);
  co_return co_await voice_steer(room, session, request, *target);
}

}  // namespace ombrel::calls
