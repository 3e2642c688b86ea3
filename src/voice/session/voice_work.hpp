#pragma once

// What the quick worker is told to work with for one call: the agent's
// voice-work settings resolved against the agent's own provider and model,
// the reasoning key every quick-worker request carries, and the two things
// the voice answers need of the worker (an answer, and whether a model sees
// images) behind one port.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tovrin/layout.hpp"
#include "voice/session/voice_session.hpp"

namespace ombrel::core {
class BlockingPool;
}

namespace ombrel::voice {

class QuickWorkers;

struct EffectiveVoiceWork {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  // As stored: "profile", "none", "minimal", "low", "medium" or "high".
  std::optional<std::string> reasoning;

  friend bool operator==(const EffectiveVoiceWork&, const EffectiveVoiceWork&) = default;
};

// The call's agent's voice work: none when the agent is not in the store or
// its voice work turns quick answers off. The voice-work provider and model
// are used only as a pair; otherwise the agent's own. Takes the store's
// read lock for the lookup only.
boost::asio::awaitable<std::optional<EffectiveVoiceWork>> resolve_voice_work(VoiceSession& session);

// The request's "reasoning": "low" when unset, null for "profile", else the
// stored text.
nlohmann::json voice_reasoning_json(const EffectiveVoiceWork& work);

// Sets "provider", "model" (null when unset) and "reasoning" on a request.
void add_voice_work_keys(nlohmann::json& request, const EffectiveVoiceWork& work);

// The quick worker as the voice answers and cards use it.
struct QuickWorkerPort {
  // The reply line to `request` from the profile's worker within `limit`
  // (one JSON value, as the worker wrote it), or none.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string profile, nlohmann::json request,
                                                                   std::chrono::steady_clock::duration limit)>
      ask;
  // Whether `provider` and `model` accept images, as the profile sees it.
  std::function<boost::asio::awaitable<bool>(std::string profile, std::string provider, std::string model)>
      sees_images;
};

// The port over the service's workers and the vision probe (its script's
// file work on `pool`).
QuickWorkerPort quick_worker_port(core::BlockingPool& pool, std::shared_ptr<QuickWorkers> workers,
                                  std::shared_ptr<const tovrin::Layout> layout);

}  // namespace ombrel::voice
