#include "calls/voice_handoff.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/app_store.hpp"
#include "calls/chat/voice_chat.hpp"
#include "calls/chat/voice_transcript.hpp"
#include "chat/routes/routes.hpp"
#include "chat/service.hpp"
#include "core/async/async_mutex.hpp"
#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "runs/events/run_events.hpp"
#include "voice/handoff_text.hpp"
#include "calls/route_errors.hpp"

namespace asio = boost::asio;

namespace ombrel::calls {

namespace {

using Permit = core::SemaphorePermit;

// A steering message attached to the chat's active run.
struct Steered {
  std::string run_id;
  records::Message message;
};

struct SteerAttempt {
  std::optional<std::string> run_id;
  std::optional<records::Message> stored;
};

nlohmann::json work_event(const voice::VoiceSession& session, std::string_view handoff_id, std::string_view state) {
  const auto& binding = session.binding();
  return {{"type", "work"},
          {"handoff_id", handoff_id},
          {"session_id", binding.session_id},
          {"agent_id", binding.agent_id},
          {"state", state}};
}

nlohmann::json refusal_event(std::string_view handoff_id, std::string_view text) {
  return {{"type", "result"}, {"handoff_id", handoff_id}, {"text", text}, {"ok", false}};
}

asio::awaitable<bool> is_repeat(const CallsRoom& room, voice::VoiceSession& session, std::string_view text) {
  auto guard = co_await session.state_lock.lock();
  const auto& recent = session.state.recent_handoff;
  co_return recent && voice::is_repeat_handoff(text, *recent, room.clock->mono_now());
}

records::Message steering_message(const CallsRoom& room, const voice::VoiceSession& session,
                                  const std::string& text) {
  auto message = new_voice_message(session, records::MessageRole::user, text, *room.send.clock, "steer-");
  message.execution_details = std::string(chat::kSteeringExecutionDetails);
  return message;
}

// Under the session lock and then the store's write lock: the chat's active
// run gets the request as a steering message. Nothing when no run is active
// or the steering was refused (the request then starts work of its own).
asio::awaitable<std::optional<Steered>> steer_active_run(const CallsRoom& room, voice::VoiceSession& session,
                                                         const std::string& text) {
  const auto& ctx = room.sessions;
  const auto& live = room.send.chat->live_runs();
  const auto& chat_id = session.binding().session_id;
  std::optional<Steered> steered;
  {
    auto guard = co_await session.state_lock.lock();
    auto message = steering_message(room, session, text);
    auto committed = co_await ctx.committer.commit(
        [&](store::AppStore& app) -> store::Mutated<SteerAttempt> {
          auto run = runs::find_active_run_for_session(app.chat_runs, chat_id, live, *room.send.clock);
          if (!run) return store::unchanged(SteerAttempt{});
          auto stored = chat::attach_steering_message(app, ctx, session.binding().agent_id, run, message);
          if (!stored) return store::unchanged(SteerAttempt{});
          const bool attached = stored->id == message.id;
          return {SteerAttempt{std::move(run), std::move(*stored)}, attached};
        },
        store::Durability::sync);
    if (!committed.value.stored || !committed.saved) co_return std::nullopt;
    auto& state = session.state;
    state.last_user_message = *committed.value.stored;
    state.user_saved_by_handoff = true;
    state.user_saved_by_transcript = false;
    steered = Steered{std::move(*committed.value.run_id), std::move(*committed.value.stored)};
  }
  co_await voice::push_voice_event(session, voice_transcript_event("user", text, steered->message.id,
                                                                   session.binding().session_id));
  co_return steered;
}

asio::awaitable<void> add_to_recent_handoff(voice::VoiceSession& session, std::string text) {
  auto guard = co_await session.state_lock.lock();
  if (session.state.recent_handoff) session.state.recent_handoff->texts.push_back(std::move(text));
}

asio::awaitable<void> finish_handoff(const CallsRoom& room, voice::VoiceSession& session) {
  auto guard = co_await session.state_lock.lock();
  auto& recent = session.state.recent_handoff;
  if (recent && !recent->finished_at) recent->finished_at = room.clock->mono_now();
}

// The owner's login and the live-voice switch, and also the call itself: a
// request that waited for the run slot while the call ended starts nothing.
bool work_gate_open(const CallsRoom& room, const voice::VoiceSession& session) {
  if (!handoff_call_live(room, session)) return false;
  return core::DateTime::from_time_point(room.clock->wall_now()) < session.owner().expires_at;
}

// The fresh frames go onto the stored request (the hand-off's own line, or
// the same line stored earlier from the transcript); the file gets them with
// the store's next write.
asio::awaitable<void> attach_frames_to_request(const CallsRoom& room, voice::VoiceSession& session) {
  std::vector<records::ChatImageAttachment> attachments;
  {
    std::lock_guard frames(session.frame_lock);
    attachments = attach_shared_frames(session.frames, room.clock->mono_now());
  }
  if (attachments.empty()) co_return;
  auto guard = co_await session.state_lock.lock();
  auto& last = session.state.last_user_message;
  if (!last) co_return;
  co_await room.sessions.committer.commit(
      [&](store::AppStore& app) {
        const auto messages = app.messages.find(session.binding().session_id);
        if (messages == app.messages.end()) return store::unchanged();
        for (auto& message : messages->second.edit()) {
          if (message.id == last->id) message.attachments = attachments;
        }
        return store::Mutated<>{};
      },
      store::Durability::with_next_write);
  last->attachments = std::move(attachments);
}

// Steps from the gate to a known outcome, while the hand-off holds both the
// run slot and (until it returns) the acceptance lock. Nothing when the work
// was stopped without a word.
asio::awaitable<std::optional<HandoffOutcome>> start_work(const CallsRoom& room, const std::string& handoff_id,
                                                          const std::string& text,
                                                          const std::shared_ptr<voice::VoiceSession>& session) {
  if (!work_gate_open(room, *session)) co_return std::nullopt;
  const auto& binding = session->binding();
  auto chat = co_await resolve_voice_chat(room.sessions, binding.session_id, binding.agent_id);
  if (!chat) co_return HandoffFailed{std::move(chat.error().message), kCallErrors.status(chat.error().code)};
  auto stored = co_await append_voice_transcript(room.sessions.committer, "user", text, *session,
                                                 TranscriptSource::handoff, *room.send.clock);
  if (!stored) {
    voice::reset_voice_call_state(*session);
    co_return std::nullopt;
  }
  co_await attach_frames_to_request(room, *session);
  std::optional<records::Message> message;
  {
    auto guard = co_await session->state_lock.lock();
    message = session->state.last_user_message;
  }
  if (auto answer = co_await quick_voice_answer(room, text, message, *session)) co_return std::move(*answer);

  co_await voice::push_voice_event(*session, work_event(*session, handoff_id, "starting"));
  std::string client_id = message && message->client_message_id ? *message->client_message_id
                                                                : "voice:" + session->id() + ":" + handoff_id;
  CurrentVoiceHandoff current{binding.session_id, message ? message->attachments : std::nullopt, message};
  auto run = co_await start_run_from_voice(room, session->owner(), binding.session_id, binding.agent_id, text,
                                           std::move(client_id), VoiceRunCaller{session, std::move(current)});
  if (!run) co_return HandoffFailed{std::move(run.error().message), kCallErrors.status(run.error().code)};
  co_return FollowRun{std::move(*run)};
}

// From the request's acceptance to its result; `accepting` is the held
// acceptance lock.
asio::awaitable<void> accept_handoff(const CallsRoom& room, const std::string& handoff_id,
                                     const std::string& text, const std::shared_ptr<voice::VoiceSession>& session,
                                     core::Clock::MonoTime started_at, std::optional<Permit> accepting) {
  auto& call = *session;
  if (co_await is_repeat(room, call, text)) {
    accepting.reset();
    co_await emit_handoff_ack(room, started_at, call, handoff_id, "repeat");
    co_return;
  }
  std::optional<Permit> slot;
  std::optional<HandoffOutcome> outcome;
  if (auto steered = co_await steer_active_run(room, call, text)) {
    slot = call.run_slot.try_acquire(1);
    if (!slot) {
      co_await add_to_recent_handoff(call, text);
      accepting.reset();
      co_await emit_handoff_ack(room, started_at, call, handoff_id, "added");
      co_return;
    }
    co_await record_recent_handoff(call, text);
    accepting.reset();
    co_await emit_handoff_ack(room, started_at, call, handoff_id, "added");
    co_await voice::push_voice_event(call, work_event(call, handoff_id, "accepted"));
    outcome = FollowRun{std::move(steered->run_id)};
  } else {
    slot = co_await core::acquire_within(call.run_slot, room.run_slot_wait, *room.clock);
    if (!slot) {
      accepting.reset();
      room.diag->line("[voice-handoff] not started: the earlier request did not finish");
      co_await voice::push_voice_event(call, refusal_event(handoff_id, kRunSlotBusyText));
      co_return;
    }
    co_await record_recent_handoff(call, text);
    co_await emit_handoff_ack(room, started_at, call, handoff_id, "started");
    co_await voice::push_voice_event(call, work_event(call, handoff_id, "accepted"));
    outcome = co_await start_work(room, handoff_id, text, session);
    accepting.reset();
  }
  if (outcome) co_await watch_voice_handoff_progress(room, std::move(*outcome), handoff_id, text, session);
  co_await finish_handoff(room, call);
}

asio::awaitable<void> store_transcript_line(const CallsRoom& room, voice::VoiceSession& session,
                                            voice::VoiceTranscriptItem item, bool& stop) {
  {
    auto guard = co_await session.state_lock.lock();
    if (item.role == "user") {
      session.state.skip_assistant_transcript = false;
    } else if (item.role == "assistant" && session.state.skip_assistant_transcript) {
      co_return;
    }
  }
  auto stored = co_await append_voice_transcript(room.sessions.committer, std::move(item.role),
                                                 std::move(item.text), session, TranscriptSource::transcript_line,
                                                 *room.send.clock);
  if (stored) co_return;
  co_await voice::push_voice_event(session, {{"type", "error"}, {"message", kTranscriptPersistenceFailed}});
  voice::reset_voice_call_state(session);
  stop = true;
}

asio::awaitable<bool> admit_handoff_id(voice::VoiceSession& session, const std::string& handoff_id) {
  auto guard = co_await session.state_lock.lock();
  auto& seen = session.state.seen_handoff_ids;
  if (!voice::handoff_id_admissible(seen, handoff_id)) co_return false;
  co_return seen.insert(handoff_id).second;
}

// Closes the queue for producers and drops what is still waiting.
void close_voice_queue(voice::VoiceQueue& queue) {
  queue.close();
  while (queue.try_receive()) {
  }
}

}  // namespace

asio::awaitable<void> run_voice_handoff_queue(CallsRoom room, std::shared_ptr<voice::VoiceSession> session,
                                              std::shared_ptr<voice::VoiceQueue> receiver) {
  for (;;) {
    auto item = co_await receiver->receive();
    if (!item) co_return;
    if (!handoff_call_live(room, *session)) {
      close_voice_queue(*receiver);
      co_return;
    }
    if (auto* line = std::get_if<voice::VoiceTranscriptItem>(&*item)) {
      bool stop = false;
      co_await store_transcript_line(room, *session, std::move(*line), stop);
      if (stop) {
        close_voice_queue(*receiver);
        co_return;
      }
      continue;
    }
    auto& handoff = std::get<voice::VoiceHandoffItem>(*item);
    if (!co_await admit_handoff_id(*session, handoff.handoff_id)) continue;
    asio::co_spawn(co_await asio::this_coro::executor,
                   execute_voice_handoff(room, std::move(handoff.handoff_id), std::move(handoff.text), session),
                   asio::detached);
  }
}

asio::awaitable<void> execute_voice_handoff(CallsRoom room, std::string handoff_id, std::string text,
                                            std::shared_ptr<voice::VoiceSession> session) {
  if (!handoff_call_live(room, *session)) co_return;
  if (voice::handoff_text_refused(text)) {
    co_await voice::push_voice_event(*session, refusal_event(handoff_id, voice::kHandoffRefusalText));
    co_return;
  }
  const auto started_at = room.clock->mono_now();
  std::optional<Permit> accepting(co_await session->handoff_lock.lock());
  // The call may have ended while earlier requests were being accepted.
  if (!handoff_call_live(room, *session)) co_return;
  co_await accept_handoff(room, handoff_id, text, session, started_at, std::move(accepting));
}

asio::awaitable<void> emit_handoff_ack(const CallsRoom& room, core::Clock::MonoTime started_at,
                                       voice::VoiceSession& session, std::string_view handoff_id,
                                       std::string_view kind) {
  const auto now = room.clock->mono_now();
  const auto waited =
      now > started_at ? std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at).count() : 0;
  room.diag->line(fmt::format("[voice-handoff] reply kind={} waited_ms={}", kind, waited));
  co_await voice::push_voice_event(session, {{"type", "ack"}, {"handoff_id", handoff_id}, {"kind", kind}});
}

asio::awaitable<void> record_recent_handoff(voice::VoiceSession& session, std::string text) {
  auto guard = co_await session.state_lock.lock();
  session.state.recent_handoff = voice::RecentHandoff{{std::move(text)}, std::nullopt};
}

std::vector<records::ChatImageAttachment> attach_shared_frames(voice::VoiceFrames& frames,
                                                               core::Clock::MonoTime now) {
  std::vector<records::ChatImageAttachment> out;
  auto fresh = [now](const voice::StoredVoiceFrame& frame, core::Clock::Duration life) {
    return frame.captured_at > now || now - frame.captured_at <= life;
  };
  if (auto photo = std::exchange(frames.photo_frame, std::nullopt); photo && fresh(*photo, kSharedPhotoLife)) {
    out.push_back(shared_frame_attachment(*photo, true));
  }
  if (frames.live_frame) {
    if (fresh(*frames.live_frame, kSharedLiveFrameLife)) {
      out.push_back(shared_frame_attachment(*frames.live_frame, false));
    } else {
      frames.live_frame.reset();
    }
  }
  return out;
}

records::ChatImageAttachment shared_frame_attachment(const voice::StoredVoiceFrame& frame, bool is_photo) {
  records::ChatImageAttachment attachment;
  attachment.id = core::uuid_v4();
  if (is_photo) {
    attachment.filename = "shared-photo.jpg";
  } else {
    attachment.filename = frame.source == "camera" ? "shared-camera.jpg" : "shared-screen.jpg";
  }
  attachment.content_type = "image/jpeg";
  attachment.data_url = frame.data_url;
  return attachment;
}

}  // namespace ombrel::calls
