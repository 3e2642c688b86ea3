#pragma once

// One admitted owner broker connection carries one relayed request: the
// challenge and the signed request, the checks of who may ask for what, the
// request rebuilt for the owner's route set with the broker's own
// extensions, one call of the route set, and the framed answer, or, for an
// accepted voice transport, the socket itself handed to the transport.
// Nothing is told to the peer about a refusal: the connection just closes.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

#include "brokers/owner/accept_loop.hpp"
#include "brokers/owner/owner_config.hpp"
#include "brokers/owner/owner_framing.hpp"
#include "brokers/protocol.hpp"
#include "core/async/channel.hpp"
#include "core/time/clock.hpp"
#include "core/crypto/crypto.hpp"
#include "core/error.hpp"
#include "core/async/semaphore.hpp"
#include "http/routing/router.hpp"
#include "voice/broker/owner_voice_upgrade.hpp"

namespace ombrel::audit {
class SecurityAuditLog;
}

namespace ombrel::brokers {

// The connection's two permits, given back together when the last reference
// goes: the task's own, a relayed request's BrokerActor (and every copy a
// handler keeps) or an accepted voice transport's keep-alive.
struct ConnectionPermits {
  // What the semaphores live in: a handler may keep its actor after the
  // broker itself is gone, so the permits go back before this goes.
  std::shared_ptr<const void> semaphores;
  core::SemaphorePermit global;
  core::SemaphorePermit per_peer;
};

// The sending side of a relayed voice upgrade, held by the connection task
// until the reply is known.
using PreparedVoiceUpgrade = core::OneShotSender<voice::OwnerBrokerStream>;

// The one failure text of the four authorisation refusals.
inline constexpr std::string_view kAccessDenied = "access denied";
// Written before a failed connection's reason.
inline constexpr std::string_view kRelayEndedPrefix = "[account-broker] relay ended: ";

struct OwnerConnectionOptions {
  // `clock` times the connection's waits; `diag` takes its lines. Both
  // outlive the connection.
  OwnerConnectionOptions(core::Clock& clock, const core::DiagOutput& diag) : clock(&clock), diag(&diag) {}

  core::Clock* clock;
  const core::DiagOutput* diag;
  EntropySource entropy = &core::try_random_bytes;
  // How long the route set may take to produce the response head.
  core::Clock::Duration first_response_wait = std::chrono::seconds(120);
  // The response relay's waits.
  OwnerRelayTimings relay;
  // Where each relayed request that reached the route set is recorded; none
  // records nothing.
  std::shared_ptr<audit::SecurityAuditLog> security_audit;

  // Every wait multiplied by `scale` (the test duration scale, in (0, 1]).
  OwnerConnectionOptions scaled(double scale) const;
};

// Serves one connection to its end and returns why it ended early, if it
// did; the socket is closed unless a voice transport took it over. `router`
// is the owner's route set, already bound to its state.
boost::asio::awaitable<core::Result<void>> serve_owner_broker_connection(
    OwnerConnection connection, std::shared_ptr<const OwnerBrokerState> state,
    std::shared_ptr<const http::Router> router, OwnerConnectionOptions options);

// Gives the socket to the voice transport handler waiting on `upgrade`'s
// receiver. Fails with "voice upgrade canceled", the socket closed, when the
// handler is gone.
core::Result<void> hand_over_voice_upgrade(voice::OwnerBrokerStream socket, PreparedVoiceUpgrade upgrade);

// The accept loop's task: serves each connection and writes one diagnostic
// line for a connection that ended early.
OwnerConnectionTask owner_connection_task(std::shared_ptr<const http::Router> router,
                                          OwnerConnectionOptions options);

}  // namespace ombrel::brokers
