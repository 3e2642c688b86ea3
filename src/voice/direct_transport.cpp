#include "voice/direct_transport.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "http/tls_settings.hpp"
#include "voice/direct_call_access.hpp"
#include "voice/direct_credential.hpp"
#include "voice/direct_instructions.hpp"

namespace ombrel::voice {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The id still names this very entry and session, and the caller may still
// use it. The caller holds both table locks.
const VoiceCallEntry* same_call_allowed(const VoiceBrokerState& broker, const records::AuthSession& caller,
                                        const std::string& id, const std::shared_ptr<VoiceSession>& session,
                                        const std::shared_ptr<VoiceCallHandle>& handle) {
  auto entry = broker.calls.find(id);
  auto found = broker.sessions.find(id);
  if (entry == broker.calls.end() || found == broker.sessions.end()) return nullptr;
  if (entry->second.handle != handle || found->second != session || !session) return nullptr;
  if (!check_direct_voice_allowed(broker, caller, id, entry->second, *session)) return nullptr;
  return &entry->second;
}

// The stored credential is used while it has no expiry or one after now.
bool credential_unexpired(const ProviderCredential& credential, const core::Clock& clock) {
  if (!credential.expires_at) return true;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return *credential.expires_at > now;
}

struct PreparedRelay {
  std::string session_update;
  std::string token;
};

// Phase 1: everything the upstream connection needs, then the call checked
// again; nothing when the relay must end instead.
asio::awaitable<std::expected<PreparedRelay, GrokRelayEnd>> prepare_relay(DirectTransportContext& context,
                                                                          const GrokRelayDeps& deps) {
  const std::shared_ptr<DirectVoiceCall> call = context.handle->as_direct_call();
  if (!call) co_return std::unexpected(GrokRelayEnd::call_changed);
  nlohmann::json history = co_await deps.history(*context.session);
  const std::string instructions = voice_history_prompt(call->instructions, history);
  nlohmann::json session = grok_session_config(instructions, call->voice);

  std::optional<ProviderCredential> credential = take_prefetched_voice_credential(*call);
  if (credential && !credential_unexpired(*credential, context.broker->clock())) credential.reset();
  if (!credential) {
    auto minted = co_await deps.mint();
    if (!minted) co_return std::unexpected(GrokRelayEnd::no_credential);
    credential = std::move(*minted);
  }

  VoiceBrokerState& broker = *context.broker;
  auto calls_guard = co_await broker.calls_lock.lock();
  auto sessions_guard = co_await broker.sessions_lock.lock();
  if (!same_call_allowed(broker, context.caller, context.id, context.session, context.handle)) {
    co_return std::unexpected(GrokRelayEnd::call_changed);
  }
  co_return PreparedRelay{grok_session_update(session), std::move(credential->credential)};
}

// The call's watch and the service's stop, whichever finishes first.
asio::awaitable<void> watch_relay(DirectTransportContext& context, DirectRelays& relays) {
  co_await (watch_voice_call(*context.broker, context.caller, context.id, context.session, context.handle,
                             context.end_signal) ||
            relays.stopped());
}

}  // namespace

GrokRelaySettings grok_relay_settings(const core::EnvLookup& env, std::string_view xai_api_url,
                                      double duration_scale) {
  GrokRelaySettings settings;
  settings.realtime_url = grok_realtime_url(xai_api_url).value_or("");
  settings.ca_file = http::tls_ca_file_setting(core::read_env_fields<http::TlsVariables>(env));
  settings.proxy = http::proxy_settings_from(core::read_env_fields<http::ProxyVariables>(env));
  settings.timers.relay = std::chrono::duration_cast<core::Clock::Duration>(
      std::chrono::duration<double>(std::chrono::duration<double>(settings.timers.relay).count() * duration_scale));
  return settings;
}

DirectRelays::DirectRelays(GrokRelaySettings settings) : DirectRelays(std::move(settings), core::make_watch(false)) {}

DirectRelays::DirectRelays(GrokRelaySettings settings,
                           std::pair<core::WatchSender<bool>, core::WatchReceiver<bool>> stop)
    : settings_(std::move(settings)), stop_(std::move(stop.first)), stop_watch_(std::move(stop.second)) {}

DirectRelays::Running::Running(DirectRelays& relays) : relays_(relays) {
  relays_.running_.fetch_add(1, std::memory_order_acq_rel);
}

DirectRelays::Running::~Running() { relays_.running_.fetch_sub(1, std::memory_order_acq_rel); }

void DirectRelays::stop_all() { stop_.set(true); }

asio::awaitable<void> DirectRelays::stopped() {
  auto watch = stop_watch_;
  co_await watch.wait_until([](bool stop) { return stop; });
}

void release_direct_voice_transport(const VoiceCallHandle& handle) {
  const std::shared_ptr<DirectVoiceCall> call = handle.as_direct_call();
  if (!call) return;
  std::lock_guard lock(call->transport_mutex);
  call->transport_claimed = false;
}

std::expected<core::WatchReceiver<bool>, std::uint16_t> claim_direct_voice_transport(const VoiceCallHandle& handle,
                                                                                     DirectVoiceCall& call,
                                                                                     std::string_view token,
                                                                                     const core::Clock& clock) {
  std::lock_guard lock(call.transport_mutex);
  if (call.provider != VoiceProvider::xai) return std::unexpected(std::uint16_t{404});
  if (!handle.is_active()) return std::unexpected(std::uint16_t{404});
  if (call.transport_claimed) return std::unexpected(std::uint16_t{409});
  if (!call.transport_ticket || !(call.transport_ticket_expires_at > clock.mono_now()) ||
      *call.transport_ticket != token) {
    return std::unexpected(std::uint16_t{404});
  }
  call.transport_ticket.reset();
  call.transport_claimed = true;
  return call.subscribe_stop();
}

asio::awaitable<void> watch_voice_call(VoiceBrokerState& broker, const records::AuthSession& caller,
                                       const std::string& id, const std::shared_ptr<VoiceSession>& session,
                                       const std::shared_ptr<VoiceCallHandle>& handle,
                                       core::WatchReceiver<bool> end_signal) {
  CallValidity validity = [&]() -> asio::awaitable<std::optional<core::Clock::Duration>> {
    auto calls_guard = co_await broker.calls_lock.lock();
    auto sessions_guard = co_await broker.sessions_lock.lock();
    const VoiceCallEntry* entry = same_call_allowed(broker, caller, id, session, handle);
    if (!entry) co_return std::nullopt;
    const auto entry_left = entry->expires_at - broker.clock().mono_now();
    if (entry_left <= core::Clock::Duration::zero()) co_return std::nullopt;
    const auto caller_left = std::max<core::Clock::Duration>(
        std::chrono::duration_cast<core::Clock::Duration>(caller.expires_at.time_point() - broker.clock().wall_now()),
        core::Clock::Duration::zero());
    co_return std::min(entry_left, caller_left);
  };
  co_await watch_call_end(std::move(end_signal), std::move(validity), broker.clock());
}

asio::awaitable<GrokRelayEnd> relay_grok_realtime(std::shared_ptr<DirectTransportContext> context,
                                                  RelaySocket& client, GrokRelayDeps deps) {
  DirectRelays& relays = *deps.relays;
  DirectRelays::Running running(relays);
  auto prepared = co_await (watch_relay(*context, relays) || prepare_relay(*context, deps));
  if (prepared.index() == 0) co_return GrokRelayEnd::watch;
  auto& ready = std::get<1>(prepared);
  if (!ready) co_return ready.error();

  const GrokRelaySettings& settings = relays.settings();
  GrokRelayUpstream upstream{settings.realtime_url, std::move(ready->token), settings.ca_file, settings.proxy};
  if (upstream.url.empty()) co_return GrokRelayEnd::connect_failed;
  auto watch = [&context, &relays]() { return watch_relay(*context, relays); };
  co_return co_await relay_grok_session(*client.codec, std::move(ready->session_update), std::move(upstream),
                                        std::move(watch), context->broker->clock(), settings.timers);
}

asio::awaitable<void> await_owner_voice_upgrade(std::shared_ptr<DirectTransportContext> context,
                                                std::shared_ptr<core::OneShotReceiver<OwnerBrokerStream>> slot,
                                                std::shared_ptr<const void> keep_alive, GrokRelayDeps deps) {
  core::Clock& clock = context->broker->clock();
  auto delivered = co_await (slot->receive() || clock.sleep_for(kOwnerUpgradeLimit));
  if (delivered.index() != 0) co_return;
  std::optional<OwnerBrokerStream>& stream = std::get<0>(delivered);
  if (!stream) co_return;
  RelaySocket socket = grok_client_socket(*stream, clock);
  co_await relay_grok_realtime(std::move(context), socket, std::move(deps));
  socket.close();
}

}  // namespace ombrel::voice
