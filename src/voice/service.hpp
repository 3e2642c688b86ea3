#pragma once

// The voice subsystem as one service: the live calls the chat service binds
// runs to, the broker (its registry, permits and gates), the xAI relays, the
// providers' credentials, the quick workers, the place names of calls'
// positions and the speech routes. Start-up builds it once from settings
// read once; it registers the speech and broker routes, starts the
// active-call counter and stops the relays at shut-down.
//
// The chat service is built after this one (it takes calls() and
// quick_workers()); what a call does with chats, runs and sessions (the
// context route, the direct calls, the scoped ChatGPT calls, the tool
// bridge's action) is the calls room's service (calls/service.hpp),
// built after the chat service from this one.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"
#include "core/service_context.hpp"
#include "http/routing/route_sets.hpp"
#include "store/handle.hpp"
#include "voice/broker/broker_state.hpp"
#include "voice/direct/direct_transport.hpp"
#include "voice/gpt_live/gpt_live_backend.hpp"
#include "voice/providers/provider_credentials.hpp"
#include "voice/quick/quick_worker.hpp"
#include "voice/speech/speech_settings.hpp"

namespace ombrel::auth {
struct AuthState;
}
namespace ombrel::tovrin {
class Layout;
}

namespace ombrel::voice {

class Calls;
class VoicePlaces;
class GoogleTokenSource;

// Everything the service reads of its configuration, read once.
struct VoiceServiceSettings {
  VoiceSettings voice;
  SpeechSettings speech;
  ProviderKeys provider_keys;
  // OMBREL_TLS_CA_FILE when set, UTF-8 and not blank.
  std::optional<std::string> tls_ca_file;
  ProviderEndpoints endpoints;
  GrokRelaySettings relay;
  // OM_GPT_LIVE_VOICE_ENABLED as the chat side reads it.
  bool live_voice_feature = false;
  // OMBREL_NOMINATIM_URL.
  std::optional<std::string> nominatim_url;
  // Where the active-call counter writes its file; empty: no counter.
  std::filesystem::path data_dir;
  std::shared_ptr<const tovrin::Layout> layout;
  // OMBREL_TEST_DURATION_SCALE, 1 in service.
  double duration_scale = 1.0;
};

// What the service works with besides its settings.
struct VoiceCollaborators {
  store::StoreHandle store;
  // Asked whether a call owner's sign-in still holds; none: not asked.
  std::shared_ptr<const auth::AuthState> auth;
  // The executor each background piece runs on (called once per piece).
  std::function<boost::asio::any_io_executor()> executor;
};

class VoiceService {
 public:
  VoiceService(const core::ServiceContext& context, VoiceServiceSettings settings, VoiceCollaborators collaborators);
  ~VoiceService();
  VoiceService(const VoiceService&) = delete;
  VoiceService& operator=(const VoiceService&) = delete;

  // For the chat service, built after this one.
  const std::shared_ptr<Calls>& calls() const { return calls_; }
  const std::shared_ptr<QuickWorkers>& quick_workers() const { return quick_workers_; }
  const std::shared_ptr<VoiceBrokerState>& broker() const { return broker_; }
  // For the calls room's service.
  const VoiceServiceSettings& settings() const { return settings_; }
  const std::shared_ptr<VoicePlaces>& places() const { return places_; }

  // Speech and the broker's routes on the main router (those marked for the
  // owner broker's set are copied there with it).
  void register_routes(http::RouteSets& routes);
  // Starts the active-call counter (when there is a data folder).
  void start();
  // Ends every relayed call now.
  void stop();

 private:
  const core::ServiceContext context_;
  const VoiceServiceSettings settings_;
  const std::function<boost::asio::any_io_executor()> executor_;
  std::shared_ptr<VoiceBrokerState> broker_;
  std::shared_ptr<Calls> calls_;
  std::shared_ptr<QuickWorkers> quick_workers_;
  std::shared_ptr<VoicePlaces> places_;
  std::shared_ptr<GoogleTokenSource> google_tokens_;
};

}  // namespace ombrel::voice
