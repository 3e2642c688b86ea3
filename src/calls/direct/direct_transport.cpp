#include "calls/direct/direct_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "auth/sessions/auth_session.hpp"
#include "calls/direct/direct_history.hpp"
#include "core/crypto/crypto.hpp"
#include "http/websocket/raw_upgrade.hpp"
#include "voice/direct/direct_call_access.hpp"
#include "voice/grok/grok_transport_upgrade.hpp"

namespace ombrel::calls {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kTransportProtocolLength = 45;

// The context of a call claimed under both table locks; the status to
// answer otherwise.
asio::awaitable<std::expected<std::shared_ptr<voice::DirectTransportContext>, std::uint16_t>> claim_under_locks(
    const std::shared_ptr<voice::VoiceBrokerState>& broker, const records::AuthSession& caller, const std::string& id,
    const voice::FoundDirectCall& found, std::string_view ticket) {
  voice::LockedVoiceTables tables = co_await broker->lock_tables();
  auto entry = tables.calls->find(id);
  auto session = tables.sessions->find(id);
  if (entry == tables.calls->end() || session == tables.sessions->end() || entry->second.handle != found.handle ||
      session->second != found.session ||
      !voice::check_direct_voice_allowed(*broker, caller, id, entry->second, *session->second)) {
    co_return std::unexpected(std::uint16_t{404});
  }
  const std::shared_ptr<voice::DirectVoiceCall> call = found.handle->as_direct_call();
  if (!call) co_return std::unexpected(std::uint16_t{404});
  auto end_signal = voice::claim_direct_voice_transport(*found.handle, *call, ticket, broker->clock());
  if (!end_signal) co_return std::unexpected(end_signal.error());
  co_return std::make_shared<voice::DirectTransportContext>(voice::DirectTransportContext{
      broker, caller, id, found.session, found.handle, std::move(*end_signal), voice::TransportClaim(found.handle)});
}

}  // namespace

std::optional<std::string_view> transport_ticket_of(std::string_view subprotocol) {
  if (subprotocol.size() != kTransportProtocolLength) return std::nullopt;
  for (char c : subprotocol) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  if (!subprotocol.starts_with(kVoiceTransportProtocolPrefix)) return std::nullopt;
  std::string_view ticket = subprotocol.substr(kVoiceTransportProtocolPrefix.size());
  if (!core::is_uuid_text(ticket)) return std::nullopt;
  return ticket;
}

voice::GrokRelayDeps grok_relay_deps(const CallsRoom& room) {
  voice::GrokRelayDeps relay;
  relay.history = [ctx = room.opening.ctx](const voice::VoiceSession& session) {
    return voice_history_messages(ctx, session);
  };
  relay.mint = [resolve = room.resolve_credential]() { return resolve(voice::VoiceProvider::xai, nullptr); };
  relay.relays = room.broker->relays();
  return relay;
}

asio::awaitable<http::Reply> open_direct_voice_transport(const CallsRoom& room, http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::text_reply(500, "Missing request extension: AuthSession");
  if (request.extension<auth::VoiceTransportOrigin>() == nullptr) {
    co_return http::text_reply(500, "Missing request extension: VoiceTransportOrigin");
  }
  const std::string id(request.param("id").value_or(""));
  const std::shared_ptr<voice::VoiceBrokerState>& broker = room.broker;
  // Without the relay registry nothing could carry the call.
  if (!broker->relays()) co_return http::empty_reply(503);

  voice::OwnerVoiceUpgrade* owner = request.extension<voice::OwnerVoiceUpgrade>();
  if (owner == nullptr) {
    if (auto refusal = http::raw_websocket_upgrade_refusal(request)) co_return std::move(*refusal);
  }
  const std::string subprotocol(request.headers.get("sec-websocket-protocol").value_or(""));
  const std::optional<std::string_view> ticket = transport_ticket_of(subprotocol);
  if (!ticket) co_return http::empty_reply(404);

  auto found = co_await voice::find_direct_voice_call(*broker, *caller, id);
  if (!found) co_return http::empty_reply(found.error());
  auto context = co_await claim_under_locks(broker, *caller, id, *found, *ticket);
  if (!context) co_return http::empty_reply(context.error());

  voice::GrokRelayDeps relay = grok_relay_deps(room);
  const auto executor = co_await asio::this_coro::executor;
  if (owner == nullptr) {
    // Whatever happens to the reply or the upgrade, the context goes with
    // the relay closure and gives the transport back.
    voice::VoiceTransportRelay run = [context = std::move(*context),
                                      relay = std::move(relay)](voice::RelaySocket& socket) -> asio::awaitable<void> {
      co_await voice::relay_grok_realtime(context, socket, relay);
    };
    co_return voice::voice_transport_upgrade(request, subprotocol, std::move(run), executor, broker->clock());
  }
  auto slot = std::exchange(owner->receiver, nullptr);
  if (!slot) co_return http::empty_reply(409);
  asio::co_spawn(executor,
                 voice::await_owner_voice_upgrade(std::move(*context), std::move(slot), owner->keep_alive,
                                                  std::move(relay)),
                 asio::detached);
  co_return http::Reply(101);
}

}  // namespace ombrel::calls
