#include "calls/voice_service.hpp"

#include <utility>

#include "calls/direct_routes.hpp"
#include "calls/direct_start.hpp"
#include "calls/voice_chat.hpp"
#include "calls/voice_service_action.hpp"
#include "http/tls_settings.hpp"
#include "sessions/service.hpp"
#include "voice/broker_tasks.hpp"
#include "voice/call_inputs.hpp"
#include "voice/lifecycle_routes.hpp"
#include "voice/live_calls.hpp"
#include "voice/speech_routes.hpp"
#include "voice/voice_places.hpp"

namespace ombrel::voice {

core::Result<VoiceServiceSettings> read_voice_service_settings(const core::EnvLookup& env,
                                                               std::shared_ptr<const tovrin::Layout> layout,
                                                               std::filesystem::path data_dir,
                                                               bool live_voice_feature,
                                                               std::optional<std::string> nominatim_url,
                                                               double duration_scale) {
  auto endpoints = read_provider_endpoints(env);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  VoiceServiceSettings settings;
  settings.voice = read_voice_settings(env);
  settings.speech = read_speech_settings(env);
  settings.provider_keys = read_provider_keys(env);
  settings.tls_ca_file = http::tls_ca_file_setting(core::read_env_fields<http::TlsVariables>(env));
  settings.relay = grok_relay_settings(env, endpoints->xai_api, duration_scale);
  settings.endpoints = std::move(*endpoints);
  settings.live_voice_feature = live_voice_feature;
  settings.nominatim_url = std::move(nominatim_url);
  settings.data_dir = std::move(data_dir);
  settings.layout = std::move(layout);
  settings.duration_scale = duration_scale;
  return settings;
}

VoiceService::VoiceService(const core::ServiceContext& context, VoiceServiceSettings settings,
                           VoiceCollaborators collaborators)
    : context_(context),
      settings_(std::move(settings)),
      executor_(std::move(collaborators.executor)),
      google_tokens_(std::make_shared<GoogleTokenSource>()) {
  const double scale = settings_.duration_scale;
  broker_ = std::make_shared<VoiceBrokerState>(
      VoiceBrokerSettings{settings_.voice, VoiceBrokerTimings::scaled(scale), std::move(collaborators.auth)},
      context_.clock);
  broker_->store = std::move(collaborators.store);
  broker_->relays = std::make_shared<DirectRelays>(settings_.relay);
  broker_->providers = std::make_shared<ProviderCredentials>(
      ProviderCredentialSettings{settings_.provider_keys, settings_.tls_ca_file, settings_.layout,
                                 settings_.endpoints, ProviderCredentialTimings::scaled(scale)},
      context_.clock);
  broker_->gpt_live.timings = GptLiveTimings::scaled(scale);
  calls_ = std::make_shared<Calls>(settings_.live_voice_feature);
  // One registry of quick workers: quick answers and a chat launch's vision
  // check share them.
  quick_workers_ =
      std::make_shared<QuickWorkers>(settings_.layout, executor_(), context_.clock, QuickWorkerTimings::scaled(scale));
  places_ = std::make_shared<VoicePlaces>(settings_.nominatim_url, executor_());
}

VoiceService::~VoiceService() = default;

void VoiceService::register_routes(http::RouteSets& routes, const std::shared_ptr<chat::ChatService>& chat,
                                   const std::shared_ptr<sessions::SessionsService>& sessions) {
  register_main_routes(routes.main, chat, sessions);
  register_open_routes(routes.open, chat, sessions);
}

void VoiceService::register_main_routes(http::Router& main, const std::shared_ptr<chat::ChatService>& chat,
                                        const std::shared_ptr<sessions::SessionsService>& sessions) {
  register_speech_routes(main, SpeechRoutes{settings_.speech, context_.clock, google_tokens_});
  register_voice_broker_routes(main, broker_);
  if (!sessions) return;
  register_voice_context_route(
      main, broker_, {calls::voice_app_view_check(sessions::make_sessions_context(sessions)), places_});
  if (!chat) return;
  // One set of deps serves the direct calls and the scoped ChatGPT calls,
  // which open, warm and run their queue as a direct call does.
  const calls::DirectVoiceDeps direct = calls::direct_voice_deps(
      {broker_, chat, sessions, quick_workers_, settings_.layout, places_, settings_.live_voice_feature,
       settings_.duration_scale});
  broker_->gpt_live.deps = calls::gpt_live_session_deps(direct);
  calls::register_direct_voice_routes(main, direct);
}

void VoiceService::register_open_routes(http::Router& open, const std::shared_ptr<chat::ChatService>& chat,
                                        const std::shared_ptr<sessions::SessionsService>& sessions) {
  if (!chat || !sessions) return;
  calls::register_voice_service_action_route(
      open, calls::voice_tool_deps(chat, sessions, settings_.duration_scale, context_.clock));
}

void VoiceService::start() {
  if (!settings_.data_dir.empty()) spawn_active_voice_call_counter(executor_(), settings_.data_dir, broker_);
}

void VoiceService::stop() { broker_->relays->stop_all(); }

}  // namespace ombrel::voice
