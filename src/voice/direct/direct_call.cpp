#include "voice/direct/direct_call.hpp"

namespace ombrel::voice {

DirectVoiceCall::DirectVoiceCall(VoiceProvider provider, std::string voice, std::string instructions,
                                 std::string prompt, std::optional<VoiceCredential> credential,
                                 const core::Clock& clock)
    : DirectVoiceCall(provider, std::move(voice), std::move(instructions), std::move(prompt), std::move(credential),
                      clock, core::make_watch(false)) {}

DirectVoiceCall::DirectVoiceCall(VoiceProvider provider, std::string voice, std::string instructions,
                                 std::string prompt, std::optional<VoiceCredential> credential,
                                 const core::Clock& clock,
                                 std::pair<core::WatchSender<bool>, core::WatchReceiver<bool>> stop)
    : provider(provider),
      voice(std::move(voice)),
      instructions(std::move(instructions)),
      prompt(std::move(prompt)),
      sender(std::make_shared<VoiceQueue>(kVoiceQueueCapacity)),
      stop_signal(std::move(stop.first)),
      credential(std::move(credential)),
      last_activity(clock.mono_now()),
      receiver_(sender),
      stop_watch_(std::move(stop.second)) {}

std::shared_ptr<VoiceQueue> DirectVoiceCall::take_receiver() {
  std::lock_guard lock(receiver_mutex_);
  auto taken = std::exchange(receiver_, std::nullopt);
  return taken ? std::move(*taken) : nullptr;
}

core::WatchReceiver<bool> DirectVoiceCall::subscribe_stop() { return stop_watch_; }

std::shared_ptr<DirectVoiceCall> new_direct_voice_call(VoiceProvider provider, std::string voice,
                                                       std::string instructions, std::string prompt,
                                                       std::optional<VoiceCredential> credential,
                                                       const core::Clock& clock) {
  return std::make_shared<DirectVoiceCall>(provider, std::move(voice), std::move(instructions), std::move(prompt),
                                           std::move(credential), clock);
}

}  // namespace ombrel::voice
