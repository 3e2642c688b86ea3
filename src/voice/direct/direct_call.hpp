#pragma once

// What a direct call (the client talks to the voice provider itself) keeps
// beside its VoiceSession: the provider, voice and instructions it started
// with, its voice queue, the stop signal, the provider credential and the
// counters and transport ticket its routes work with.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/time/clock.hpp"
#include "core/async/channel.hpp"
#include "core/watch.hpp"
#include "voice/providers/provider_credential.hpp"
#include "voice/voice_settings.hpp"

namespace ombrel::voice {

// How many items a call's voice queue holds before producers are refused.
inline constexpr std::size_t kVoiceQueueCapacity = 64;

// A finished transcript line ("user" or "assistant").
struct VoiceTranscriptItem {
  std::string role;
  std::string text;
  friend bool operator==(const VoiceTranscriptItem&, const VoiceTranscriptItem&) = default;
};

// A spoken request handed off to the agent.
struct VoiceHandoffItem {
  std::string handoff_id;
  std::string text;
  friend bool operator==(const VoiceHandoffItem&, const VoiceHandoffItem&) = default;
};

using VoiceQueueItem = std::variant<VoiceTranscriptItem, VoiceHandoffItem>;
using VoiceQueue = core::Channel<VoiceQueueItem>;

struct DirectVoiceCall {
  DirectVoiceCall(VoiceProvider provider, std::string voice, std::string instructions, std::string prompt,
                  std::optional<VoiceCredential> credential, const core::Clock& clock);
  DirectVoiceCall(const DirectVoiceCall&) = delete;
  DirectVoiceCall& operator=(const DirectVoiceCall&) = delete;

  const VoiceProvider provider;
  // Without its provider prefix.
  const std::string voice;
  const std::string instructions;
  // The instructions followed by the recent-conversation block.
  const std::string prompt;
  // The sending end of the call's voice queue.
  const std::shared_ptr<VoiceQueue> sender;
  // True once the call is stopped; every subscriber sees the latest value.
  core::WatchSender<bool> stop_signal;

  // The receiving end, taken out once by whoever starts the queue worker;
  // none after that.
  std::shared_ptr<VoiceQueue> take_receiver();
  // A new subscription to stop_signal.
  core::WatchReceiver<bool> subscribe_stop();

  std::mutex credential_mutex;
  std::optional<VoiceCredential> credential;

  std::mutex activity_mutex;
  std::chrono::steady_clock::time_point last_activity;

  std::atomic<std::uint64_t> transcript_lines{0};
  std::atomic<std::uint64_t> credential_requests{0};

  // The transport ticket state (xai calls, whose audio the service relays).
  std::mutex transport_mutex;
  std::optional<std::string> transport_ticket;
  std::chrono::steady_clock::time_point transport_ticket_expires_at{};
  std::uint64_t transport_tickets_issued = 0;
  bool transport_claimed = false;

  std::atomic<bool> stopped{false};

 private:
  DirectVoiceCall(VoiceProvider provider, std::string voice, std::string instructions, std::string prompt,
                  std::optional<VoiceCredential> credential, const core::Clock& clock,
                  std::pair<core::WatchSender<bool>, core::WatchReceiver<bool>> stop);

  std::mutex receiver_mutex_;
  std::optional<std::shared_ptr<VoiceQueue>> receiver_;
  // Kept only to hand out subscriptions; nobody waits on it.
  core::WatchReceiver<bool> stop_watch_;
};

// A fresh record: a queue of 64, the stop signal false, the credential
// stored, last_activity now on `clock`, counters 0, no ticket, neither
// claimed nor stopped.
std::shared_ptr<DirectVoiceCall> new_direct_voice_call(VoiceProvider provider, std::string voice,
                                                       std::string instructions, std::string prompt,
                                                       std::optional<VoiceCredential> credential,
                                                       const core::Clock& clock);

}  // namespace ombrel::voice
