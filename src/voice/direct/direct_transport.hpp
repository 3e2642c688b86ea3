#pragma once

// The relayed transport of a direct xai call, around the relay itself
// (grok_relay.hpp): the one-time claim of the call's transport and its
// release, the starting state a claimed transport hands to its relay, the
// watch that ends a relay once the call may no longer be relayed, the relay
// with its preparation, the owner broker's hand-off, and the registry that
// ends every running relay when the service stops.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/watch.hpp"
#include "http/websocket/provider_ws.hpp"
#include "records/auth/auth_session.hpp"
#include "voice/broker/broker_state.hpp"
#include "voice/grok/grok_relay.hpp"
#include "voice/broker/owner_voice_upgrade.hpp"
#include "voice/providers/provider_credential.hpp"

namespace ombrel::voice {

// Where and how relays reach xAI, read once at start-up.
struct GrokRelaySettings {
  // grok_realtime_url of the xAI API address; empty when that address gives
  // none (every relay then ends before connecting).
  std::string realtime_url;
  // OMBREL_TLS_CA_FILE.
  std::optional<std::string> ca_file;
  // https_proxy / no_proxy.
  http::ProxySettings proxy;
  GrokRelayTimers timers;
};

// The settings from the xAI API address, the trust and proxy settings, the
// 900-second relay limit multiplied by `duration_scale`
// (OMBREL_TEST_DURATION_SCALE); the other limits are never scaled.
GrokRelaySettings grok_relay_settings(std::string_view xai_api_url, std::optional<std::string> ca_file,
                                      http::ProxySettings proxy, double duration_scale);

// The relays running in this process, and their settings.
class DirectRelays {
 public:
  explicit DirectRelays(GrokRelaySettings settings);
  DirectRelays(const DirectRelays&) = delete;
  DirectRelays& operator=(const DirectRelays&) = delete;

  const GrokRelaySettings& settings() const { return settings_; }

  // Held by each running relay.
  class Running {
   public:
    explicit Running(DirectRelays& relays);
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();

   private:
    DirectRelays& relays_;
  };

  // Ends every running relay and every relay started from now on.
  void stop_all();
  bool stopping() const { return stop_watch_.value(); }
  // Finishes once stop_all has been called.
  boost::asio::awaitable<void> stopped();
  std::size_t running() const { return running_.load(std::memory_order_acquire); }

 private:
  const GrokRelaySettings settings_;
  core::WatchSender<bool> stop_;
  core::WatchReceiver<bool> stop_watch_;
  std::atomic<std::size_t> running_{0};

  DirectRelays(GrokRelaySettings settings, std::pair<core::WatchSender<bool>, core::WatchReceiver<bool>> stop);
};

// Clears the call's transport-claimed flag, so that a new ticket can be
// issued and claimed. Nothing for a handle that is no direct call.
void release_direct_voice_transport(const VoiceCallHandle& handle);

// The claim on a call's transport; dropping it gives the transport back.
class TransportClaim {
 public:
  explicit TransportClaim(std::shared_ptr<VoiceCallHandle> handle) : handle_(std::move(handle)) {}
  TransportClaim(TransportClaim&& other) noexcept = default;
  TransportClaim& operator=(TransportClaim&&) = delete;
  TransportClaim(const TransportClaim&) = delete;
  ~TransportClaim() {
    if (handle_) release_direct_voice_transport(*handle_);
  }

 private:
  std::shared_ptr<VoiceCallHandle> handle_;
};

// Under the call's transport lock: the call must relay its media (an xai
// call) and be active (else 404), its transport not claimed (else 409), and
// `token` must equal the pending ticket byte for byte before its expiry
// (else 404). Consumes the ticket, marks the transport claimed and gives a
// new subscription to the call's end signal.
std::expected<core::WatchReceiver<bool>, std::uint16_t> claim_direct_voice_transport(const VoiceCallHandle& handle,
                                                                                     DirectVoiceCall& call,
                                                                                     std::string_view token,
                                                                                     const core::Clock& clock);

// What a claimed transport hands to its relay. Dropping it, run or not,
// releases the transport.
struct DirectTransportContext {
  std::shared_ptr<VoiceBrokerState> broker;
  records::AuthSession caller;
  std::string id;
  std::shared_ptr<VoiceSession> session;
  std::shared_ptr<VoiceCallHandle> handle;
  core::WatchReceiver<bool> end_signal;
  TransportClaim claim;
};

// What the relay's preparation needs from the chats and the providers.
struct GrokRelayDeps {
  // The recent conversation of the call's chat: [{"role", "text"}].
  std::function<boost::asio::awaitable<nlohmann::json>(const VoiceSession&)> history;
  // A fresh xAI client secret.
  std::function<boost::asio::awaitable<std::expected<ProviderCredential, ProviderFailure>>()> mint;
  std::shared_ptr<DirectRelays> relays;
};

// Finishes when the call's end signal turns true, changes or loses its
// sender, when the id no longer names this very entry and session, when the
// caller may no longer use the call (check_direct_voice_allowed, which
// includes the call's liveness), or when the entry expires; it looks at
// least every 100 ms.
boost::asio::awaitable<void> watch_voice_call(VoiceBrokerState& broker, const records::AuthSession& caller,
                                              const std::string& id, const std::shared_ptr<VoiceSession>& session,
                                              const std::shared_ptr<VoiceCallHandle>& handle,
                                              core::WatchReceiver<bool> end_signal);

// Prepares the call's xAI session (history, instructions, session object,
// the stored credential while unexpired, else a fresh one; then the call
// checked again) and relays it (relay_grok_session), both raced against the
// watch and the service's stop. The transport is released however it ends.
boost::asio::awaitable<GrokRelayEnd> relay_grok_realtime(std::shared_ptr<DirectTransportContext> context,
                                                         RelaySocket& client, GrokRelayDeps deps);

inline constexpr core::Clock::Duration kOwnerUpgradeLimit = std::chrono::seconds(5);

// The owner hand-off: waits at most 5 seconds for the broker's socket, then
// relays on it; without one in time it ends unrelayed (the transport is
// released either way). `keep_alive` is held until it ends.
boost::asio::awaitable<void> await_owner_voice_upgrade(std::shared_ptr<DirectTransportContext> context,
                                                       std::shared_ptr<core::OneShotReceiver<OwnerBrokerStream>> slot,
                                                       std::shared_ptr<const void> keep_alive, GrokRelayDeps deps);

}  // namespace ombrel::voice
