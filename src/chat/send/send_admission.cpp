#include "chat/send/send_admission.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "chat/chat_state.hpp"
#include "chat/finish/run_persistence.hpp"
#include "chat/finish/turn_queue.hpp"
#include "chat/intake/admission.hpp"
#include "chat/intake/chat_context.hpp"
#include "chat/intake/native_binding.hpp"
#include "chat/intake/send_checks.hpp"
#include "chat/send/send_context.hpp"
#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "redaction/json_redaction.hpp"
#include "runs/events/run_events.hpp"
#include "runs/store_lock_wait.hpp"
#include "sessions/maintenance/session_naming.hpp"
#include "sessions/listing/session_tables.hpp"
#include "store/app_store.hpp"
#include "store/persist/save.hpp"
#include "tovrin/native/native_resolve.hpp"
#include "voice/session/live_calls.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;

namespace {

constexpr int kBindingProbeRounds = 3;

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The earlier send's run: the session's run of that user message that
// started last.
std::optional<std::string> run_of_message(const store::AppStore& store, const std::string& session_id,
                                          const std::string& message_id) {
  const records::ChatRun* found = nullptr;
  for (const auto& [id, run] : store.chat_runs) {
    if (run.ombrel_session_id != session_id || run.user_message_id != message_id) continue;
    if (found == nullptr || run.started_at > found->started_at) found = &run;
  }
  if (found == nullptr) return std::nullopt;
  return found->run_id;
}

}  // namespace

records::ChatRun queue_chat_run(store::AppStore& store, runs::RunEventBroadcast& live, const std::string& session_id,
                                const std::string& user_message_id, const std::string& agent_id,
                                const std::optional<std::string>& native_session_id, core::DateTime now) {
  std::optional<std::string_view> requested;
  if (native_session_id) requested = *native_session_id;
  records::ChatRun run = records::new_queued_chat_run(session_id, user_message_id, agent_id, requested, now);
  store.chat_runs[run.run_id] = run;
  runs::store_run_event(store, live, run.run_id, "run_state", runs::chat_run_json_value(run), now);
  runs::store_run_event(store, live, run.run_id, "queued", json::Value{{"phase", "queued"}}, now);
  return run;
}

json::Value attachment_summary_json(const std::optional<std::vector<records::ChatImageAttachment>>& attachments) {
  json::Value types = json::Value::array();
  json::Value names = json::Value::array();
  std::uint64_t total = 0;
  std::size_t count = 0;
  if (attachments) {
    count = attachments->size();
    for (const auto& a : *attachments) {
      types.push_back(a.content_type);
      names.push_back(a.filename);
    }
    total = estimate_attachment_decoded_bytes(*attachments);
  }
  return json::Value{{"attachment_count", count},
                     {"content_types", std::move(types)},
                     {"filenames", std::move(names)},
                     {"total_estimated_bytes", total}};
}

void log_attachment_receipt(const core::DiagOutput& diag, std::string_view stage,
                            std::optional<std::string_view> run_id, const ChatSendRequest& request) {
  const std::string run = run_id ? std::string(*run_id) : std::string("pending");
  const std::string client = request.client_message_id.value_or(std::string());
  // The diagnostic writer redacts the line and escapes control characters,
  // so request texts cannot break it into lines of their own.
  diag.line(
      fmt::format("[chat-attachments] receipt stage={} run_id={} session_id={} agent_id={} client_message_id={} "
                  "metadata={}",
                  stage, run, request.session_id, request.agent_id, client,
                  redaction::write_compact_json(attachment_summary_json(request.attachments))));
  if (message_mentions_attachment(request.content, request.attachments)) {
    diag.line(
        fmt::format("[chat-attachments] mismatch stage={} run_id={} session_id={} agent_id={} client_message_id={} "
                    "structured_attachment_count=0 content_mentions_attachment=true",
                    stage, run, request.session_id, request.agent_id, client));
  }
}

std::string prepared_send_content(const ChatSendRequest& request) {
  if (request.attachments && !request.attachments->empty()) return strip_inline_image_data(request.content);
  return request.content;
}

namespace {

// The chat's messages before this send, without the message a voice handoff
// stored for it.
std::vector<records::Message> prior_history(const store::AppStore& store, const std::string& session_id,
                                            const std::optional<records::Message>& prestored) {
  std::vector<records::Message> history;
  if (auto list = store.messages.find(session_id); list != store.messages.end()) {
    for (const auto& m : list->second) {
      if (prestored && m.id == prestored->id) continue;
      history.push_back(m);
    }
  }
  return history;
}

// The native session the run resumes. The session was found under this same
// lock; a probe that no longer matches its binding leaves the binding
// unchecked.
std::optional<std::string> resume_after_binding_check(store::AppStore& store, runs::RunEventBroadcast& live,
                                                      const std::string& run_id, const std::string& session_id,
                                                      const std::optional<NativeSessionProbe>& probe,
                                                      const core::DateTime& now) {
  const NativeBindingCheck check = check_session_native_binding(store, session_id, probe, now);
  if (check.kind == NativeBindingCheck::Kind::probe_again) return check.id_to_probe;
  if (check.kind != NativeBindingCheck::Kind::checked) return std::nullopt;
  if (check.binding.stale) {
    runs::store_run_event(store, live, run_id, "native_resume_invalidated",
                          json::Value{{"requested_native_session_id", *check.binding.stale},
                                      {"reason", "not_resumable"},
                                      {"action", "cleared_session_reference"},
                                      {"ombrel_context_used", true}},
                          now);
  }
  return check.binding.resumable;
}

// The attachment receipt (logged and stored) and the user message's event.
void store_admission_events(store::AppStore& store, runs::RunEventBroadcast& live, const std::string& run_id,
                            const ChatSendRequest& request, const records::Message& user, const core::DateTime& now,
                            const core::DiagOutput& diag) {
  log_attachment_receipt(diag, "persist_stream_chat_before_sse", run_id, request);
  runs::store_run_event(store, live, run_id, "attachment_receipt",
                        json::Value{{"stage", "persist_stream_chat_before_sse"},
                                    {"session_id", request.session_id},
                                    {"agent_id", request.agent_id},
                                    {"client_message_id", optional_text(request.client_message_id)},
                                    {"metadata", attachment_summary_json(request.attachments)},
                                    {"content_mentions_attachment_without_structured_payload",
                                     message_mentions_attachment(request.content, request.attachments)}},
                        now);
  runs::store_run_event(store, live, run_id, "user_message",
                        json::Value{{"message_id", user.id},
                                    {"client_message_id", optional_text(user.client_message_id)},
                                    {"session_id", request.session_id},
                                    {"agent_id", request.agent_id},
                                    {"role", "user"}},
                        now);
}

}  // namespace

// The admission's changes, under the store's write lock: the duplicate and
// the missing session change nothing; otherwise the user message, the queued
// run and its first events.
store::Mutated<std::optional<ChatAdmission>> admit_under_lock(store::AppStore& store, ChatState& chat,
                                                              const ChatSendRequest& request,
                                                              const AdmissionOptions& options,
                                                              const std::string& profile_home,
                                                              const std::optional<NativeSessionProbe>& probe) {
  runs::RunEventBroadcast& live = chat.run_events();
  const core::Clock& clock = *options.clock;
  const std::string& session_id = request.session_id;
  const auto prestored = voice_handoff_user_message(store, request, options.context);
  const auto prior = prestored ? std::nullopt : find_prior_send(store, session_id, request.client_message_id);
  if (prior) {
    return store::unchanged(std::optional<ChatAdmission>(DuplicateSend{
        prior->user_message, prior->reply, run_of_message(store, session_id, prior->user_message.id)}));
  }

  auto session_it = store.sessions.find(session_id);
  if (session_it == store.sessions.end()) {
    return store::unchanged(std::optional<ChatAdmission>(
        core::Error{fmt::format("Session not found: {}", session_id), core::ErrorCode::not_found}));
  }
  const std::optional<std::string> requested_native = session_it->second.tovrin_session_id;
  std::optional<std::string> agent_name;
  if (auto agent = store.agents.find(request.agent_id); agent != store.agents.end()) {
    agent_name = agent->second.name;
  }
  const std::optional<std::string> context_summary = session_it->second.context_summary;

  const std::vector<records::Message> history = prior_history(store, session_id, prestored);
  const std::string content = prepared_send_content(request);
  const std::string prompt = build_recovery_prompt(history, content, context_summary);
  const core::DateTime now = runs::now_date_time(clock);

  records::Message user;
  if (prestored) {
    user = *prestored;
  } else {
    user.id = core::uuid_v4();
    user.session_id = session_id;
    user.role = records::MessageRole::user;
    user.content = content;
    user.created_at = now;
    user.attachments = request.attachments;
    user.client_message_id = request.client_message_id;
    sessions::add_session_message(store, user);
  }

  records::ChatRun run = queue_chat_run(store, live, session_id, user.id, request.agent_id, requested_native, now);
  prepare_chat_launch(run, options.context, chat.voice_launch_settings(), chat.voice().live_calls(), clock.mono_now(),
                      live_voice_gate(chat.voice().live_voice_feature()));
  if (request.quick_conversations) {
    run.quick_conversations = true;
    store.chat_runs[run.run_id] = run;
  }

  std::optional<std::string> resume = resume_after_binding_check(store, live, run.run_id, session_id, probe, now);
  store_admission_events(store, live, run.run_id, request, user, now, chat.diag());
  sessions::apply_derived_title_if_placeholder(store, session_id, user.content);

  AdmittedSend admitted;
  admitted.run = std::move(run);
  admitted.user_message = std::move(user);
  admitted.prompt = prompt;
  admitted.resume_native_session_id = std::move(resume);
  admitted.profile_home = profile_home;
  admitted.agent_name = std::move(agent_name);
  return {std::optional<ChatAdmission>(std::move(admitted))};
}

asio::awaitable<ChatAdmission> admit_chat_send(ChatState& chat, const ChatSendRequest& request,
                                               AdmissionOptions options) {
  if (options.clock == nullptr) options.clock = &chat.clock();
  const store::StoreServicePtr service = chat.store();
  const core::Clock& clock = *options.clock;
  const std::string& session_id = request.session_id;
  SendLock lock = chat.send_locks().lock_for(session_id);
  core::SemaphorePermit permit = co_await lock->acquire();

  const std::string profile_home = chat.layout().checked_profile_home(request.agent_id).value_or(std::string());
  const NativeSessionCheck exists_check =
      options.native_session_exists ? options.native_session_exists
                                    : NativeSessionCheck([](const std::string& home, const std::string& id) {
                                        return tovrin::native_session_exists(home, id);
                                      });

  // The agent platform is read before the write lock: its database may
  // keep a reader waiting for seconds. The probe counts only while the
  // session is still bound to the id probed; a binding that keeps changing
  // is left unchecked after a few rounds.
  for (int round = 0;; ++round) {
    std::optional<std::optional<std::string>> bound;
    {
      auto view = co_await service->store()->read();
      bound = recorded_native_session_id(*view, session_id);
    }
    std::optional<NativeSessionProbe> probe;
    if (bound && *bound && !profile_home.empty()) {
      const bool exists = co_await core::blocking(
          chat.pool(), [check = exists_check, profile_home, id = **bound] { return check(profile_home, id); });
      probe = NativeSessionProbe{**bound, exists};
    }
    // The last round admits whatever the binding has become.
    const bool last_round = round + 1 >= kBindingProbeRounds;
    const core::Clock::MonoTime began = clock.mono_now();
    // Empty when the binding moved since the probe: probe again.
    auto committed = co_await service->commit(
        [&](store::AppStore& store) -> store::Mutated<std::optional<ChatAdmission>> {
          if (!last_round && recorded_native_session_id(store, session_id) != bound) {
            return store::unchanged(std::optional<ChatAdmission>());
          }
          runs::log_store_lock_wait("admit_run", std::nullopt, began, clock, service->context().diag);
          return admit_under_lock(store, chat, request, options, profile_home, probe);
        },
        store::Durability::sync);
    if (!committed.value) continue;
    if (!committed.saved) {
      const core::Error& failed = committed.saved.error();
      if (failed.code == core::ErrorCode::task_failed) {
        co_return core::Error{fmt::format("Chat preflight persistence worker failed: {}", failed.message)};
      }
      co_return core::Error{failed.message};
    }
    if (auto* admitted = std::get_if<AdmittedSend>(&*committed.value)) {
      admitted->turn = chat.turns().join(session_id);
    }
    co_return std::move(*committed.value);
  }
}

}  // namespace ombrel::chat
