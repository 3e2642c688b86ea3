#include "voice/service.hpp"

#include <utility>

#include "voice/broker/broker_tasks.hpp"
#include "voice/session/call_inputs.hpp"
#include "voice/lifecycle_routes.hpp"
#include "voice/session/live_calls.hpp"
#include "voice/speech/speech_routes.hpp"
#include "voice/voice_places.hpp"

namespace ombrel::voice {

VoiceService::VoiceService(const core::ServiceContext& context, VoiceServiceSettings settings,
                           VoiceCollaborators collaborators)
    : context_(context),
      settings_(std::move(settings)),
      executor_(std::move(collaborators.executor)),
      google_tokens_(std::make_shared<GoogleTokenSource>()) {
  const double scale = settings_.duration_scale;
  auto providers = std::make_shared<ProviderCredentials>(
      ProviderCredentialSettings{settings_.provider_keys, settings_.tls_ca_file, settings_.layout,
                                 settings_.endpoints, ProviderCredentialTimings::scaled(scale)},
      context_);
  broker_ = std::make_shared<VoiceBrokerState>(
      VoiceBrokerSettings{settings_.voice, VoiceBrokerTimings::scaled(scale), std::move(collaborators.auth)},
      context_,
      VoiceBrokerParts{std::move(collaborators.store), std::move(providers),
                       std::make_shared<DirectRelays>(settings_.relay)});
  broker_->gpt_live().timings = GptLiveTimings::scaled(scale);
  calls_ = std::make_shared<Calls>(settings_.live_voice_feature);
  // One registry of quick workers: quick answers and a chat launch's vision
  // check share them.
  quick_workers_ =
      std::make_shared<QuickWorkers>(settings_.layout, executor_(), context_, QuickWorkerTimings::scaled(scale));
  places_ = std::make_shared<VoicePlaces>(settings_.nominatim_url, executor_(),
                                          VoicePlaces::fetch_on(context_.blocking));
}

// The broker holds the scoped ChatGPT calls' deps, which hold the room's
// opening and queue worker, which hold the broker: the service ends that
// loop when it goes.
VoiceService::~VoiceService() { broker_->gpt_live().deps = {}; }

void VoiceService::register_routes(http::RouteSets& routes) {
  register_speech_routes(routes.main,
                         SpeechRoutes{settings_.speech, context_.clock, context_.blocking, google_tokens_});
  register_voice_broker_routes(routes.main, broker_);
}

void VoiceService::start() {
  if (!settings_.data_dir.empty()) spawn_active_voice_call_counter(executor_(), settings_.data_dir, broker_);
}

void VoiceService::stop() { broker_->relays()->stop_all(); }

}  // namespace ombrel::voice
