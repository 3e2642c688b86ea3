#pragma once

// What a chat run reaches of the chat service: the store, the context, the
// configuration and the registries every run of the process shares. The
// rooms take this view instead of the service itself, so none of them needs
// the service's header (which includes every room); chat::ChatService is
// the one implementation.

#include <memory>

#include "chat/chat_config.hpp"
#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "runs/launch/launch_request.hpp"
#include "runs/events/run_event_append.hpp"

namespace ombrel::runs {
class RunCancelRegistry;
}

namespace ombrel::voice {
class Calls;
}

namespace ombrel::chat {

class SendLockRegistry;
class ServiceSessionMaps;
class TurnGate;
class TurnQueue;
class VoiceLaunchSettingsRegistry;

// store() and run_events() come from the run-event recorder: every run
// event of the service is stored and published through it. The state must
// be owned by a shared_ptr (runs and workers keep it alive).
class ChatState : public runs::RunEventRecorder, public std::enable_shared_from_this<ChatState> {
 public:
  ChatState() = default;
  ChatState(const ChatState&) = delete;
  ChatState& operator=(const ChatState&) = delete;
  ~ChatState() override = default;

  virtual const core::ServiceContext& context() const = 0;
  virtual voice::Calls& voice() const = 0;
  virtual const ChatConfig& config() const = 0;
  // The context's clock: what every run is timed and stamped on.
  core::Clock& clock() const { return context().clock; }
  // The context's pool and diagnostic writer: where every run's file and
  // database work runs and its lines go.
  core::BlockingPool& pool() const { return context().blocking; }
  const core::DiagOutput& diag() const { return context().diag; }
  const tovrin::Layout& layout() const { return *config().layout; }

  // Stop requests by chat session; a stop also ends the chat's runs still
  // waiting for their turn.
  virtual runs::RunCancelRegistry& cancels() = 0;
  // One working run per chat, in admission order, and the service-wide
  // limit on running agent turns.
  virtual TurnQueue& turns() = 0;
  // Runs that showed life lately or whose turn is at work; releasing one
  // prunes the service-session entries it owns.
  virtual runs::LiveRunRegistry& live_runs() = 0;
  virtual const runs::LiveRunRegistry& live_runs() const = 0;
  // One send at a time per chat session.
  virtual SendLockRegistry& send_locks() = 0;
  // Service sessions reused by later turns of a chat.
  virtual ServiceSessionMaps& service_sessions() = 0;
  // Voice launch settings by run id.
  virtual VoiceLaunchSettingsRegistry& voice_launch_settings() = 0;
  // The turns under way (launches and streamed runs' drivers) and the
  // command-line children among them.
  virtual TurnGate& turn_gate() = 0;
  // One turn, preparation and transport, behind the seam the callers of a
  // turn take; it keeps the state alive while the turn runs.
  virtual runs::ChatLauncher launcher() = 0;
};

using ChatStatePtr = std::shared_ptr<ChatState>;

}  // namespace ombrel::chat
