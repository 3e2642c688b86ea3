#include "voice/session/voice_work.hpp"

#include <nlohmann/json.hpp>

#include "store/app_store.hpp"
#include "voice/quick/quick_worker.hpp"
#include "voice/vision/vision_probe.hpp"
#include "voice/voice_settings.hpp"

namespace ombrel::voice {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::optional<std::string>> ask_through(std::shared_ptr<QuickWorkers> workers, std::string profile,
                                                        nlohmann::json request,
                                                        std::chrono::steady_clock::duration limit) {
  co_return co_await workers->ask_quick_worker_line(std::move(profile), std::move(request), limit);
}

}  // namespace

asio::awaitable<std::optional<EffectiveVoiceWork>> resolve_voice_work(VoiceSession& session) {
  auto store = co_await session.store()->read();
  const auto agent = store->agents.find(session.agent_id());
  if (agent == store->agents.end()) co_return std::nullopt;
  const VoiceWork work = agent_voice_work(agent->second).value_or(VoiceWork{});
  if (work.quick == false) co_return std::nullopt;
  EffectiveVoiceWork effective;
  if (work.provider && work.model) {
    effective.provider = work.provider;
    effective.model = work.model;
  } else {
    effective.provider = agent->second.provider;
    effective.model = agent->second.model;
  }
  effective.reasoning = work.reasoning;
  co_return effective;
}

nlohmann::json voice_reasoning_json(const EffectiveVoiceWork& work) {
  if (!work.reasoning) return "low";
  if (*work.reasoning == "profile") return nullptr;
  return *work.reasoning;
}

void add_voice_work_keys(nlohmann::json& request, const EffectiveVoiceWork& work) {
  request["provider"] = work.provider ? nlohmann::json(*work.provider) : nlohmann::json(nullptr);
  request["model"] = work.model ? nlohmann::json(*work.model) : nlohmann::json(nullptr);
  request["reasoning"] = voice_reasoning_json(work);
}

QuickWorkerPort quick_worker_port(core::BlockingPool& pool, std::shared_ptr<QuickWorkers> workers,
                                  std::shared_ptr<const tovrin::Layout> layout) {
  // The lambdas are plain functions handing their captures to coroutines by
  // value: the coroutine frames never point into a closure that may go.
  QuickWorkerPort port;
  port.ask = [workers](std::string profile, nlohmann::json request, std::chrono::steady_clock::duration limit) {
    return ask_through(workers, std::move(profile), std::move(request), limit);
  };
  port.sees_images = [pool = &pool, workers, layout](std::string profile, std::string provider, std::string model) {
    return check_model_supports_vision(*pool, workers, layout, std::move(profile), std::move(provider), std::move(model));
  };
  return port;
}

}  // namespace ombrel::voice
