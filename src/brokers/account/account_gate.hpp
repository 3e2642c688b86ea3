#pragma once

// The account-mode gate: the innermost layer of every API route of an
// instance that runs in account mode. A short list of local routes passes to
// its handlers, GET /api/account-mode is answered here, and every other
// request must be a route of the account route contract, come from a bound
// identity holding the route's capability and find a free permit; it is then
// handed to the account broker client. Nothing outside the contract is ever
// relayed, and a contract route is never answered locally.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brokers/account/account_client.hpp"
#include "brokers/account/account_config.hpp"
#include "brokers/config_files.hpp"
#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "http/handler.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "records/auth/auth_session.hpp"

namespace ombrel::brokers {

// The three message routes may carry up to 60 MiB within 120 seconds; every
// other relayed body 1 MiB within 5 seconds.
inline constexpr std::size_t kGateMessageBodyLimit = 62'914'560;
inline constexpr std::size_t kGateBodyLimit = 1'048'576;

// The entry that stands for every paired device without an entry of its own.
inline constexpr std::string_view kMobilePairingProvider = "mobile-pairing";
inline constexpr std::string_view kMobilePairingWildcardKey = "mobile-pairing:*";

inline constexpr std::size_t kVoiceProtocolLength = 45;

// The gate's refusal texts.
inline constexpr std::string_view kGateIdentityNotConfigured = "identity is not configured for account mode";
inline constexpr std::string_view kGateRouteUnavailable = "route is unavailable in account mode";
inline constexpr std::string_view kGateAuthenticationRequired = "authentication required";
inline constexpr std::string_view kGateCapabilityNotGranted = "account capability is not granted";
inline constexpr std::string_view kGateConcurrencyLimit = "account broker concurrency limit reached";
inline constexpr std::string_view kGateVoiceOriginRequired = "trusted voice Origin required";
inline constexpr std::string_view kGateVoiceTicketRequired = "voice admission ticket required";
inline constexpr std::string_view kGateInvalidVoiceTicket = "invalid voice ticket";
inline constexpr std::string_view kGateBodyRefused = "account request exceeds limit or deadline";
inline constexpr std::string_view kGateVoiceOutOfBounds = "voice authentication or body outside bounds";
inline constexpr std::string_view kGateBrokerFailed = "account broker unavailable or returned an invalid response";
inline constexpr std::string_view kGateUnavailable = "account gate unavailable";
// The warning event of a failed relay; the failure text goes in `error`.
inline constexpr std::string_view kGateBrokerFailedEvent = "account broker request failed";

// Hands one admitted request to the owner (production: forward_account_request).
using AccountForwarder = std::function<boost::asio::awaitable<AccountForwardResult>(AccountForwardRequest)>;
// Answers a voice transport whose owner accepted it: the 101 to the client,
// whose session relays the WebSocket over the broker connection.
using AccountVoiceResponder = std::function<http::Reply(const http::Request&, AccountVoiceHandOff)>;

// How long a relayed body may take to arrive.
struct AccountGateTimings {
  core::Clock::Duration message_body = std::chrono::seconds(120);
  core::Clock::Duration other_body = std::chrono::seconds(5);

  // The 120-second window multiplied by the test duration scale; the 5
  // seconds are the protocol's and stay.
  AccountGateTimings scaled(double scale) const;
};

// What the gate holds: the read-only settings and its collaborators.
struct AccountGateState {
  std::shared_ptr<const AccountBrokerSettings> settings;
  AccountForwarder forward;
  // Not owned; outlives the gate.
  core::Clock* clock = nullptr;
  // Where a failed relay's warning goes; not owned, outlives the gate.
  const core::DiagOutput* diag = nullptr;
  // Empty: a voice transport the owner accepted is closed again with a 502.
  AccountVoiceResponder voice_responder;
  AccountGateTimings timings;
};

// The gate of a running server: forward_account_request on `clock`, its
// warnings on `diag` (both outlive the gate), the voice relay for a
// transport the owner accepts, every long wait scaled by `duration_scale`.
std::shared_ptr<AccountGateState> make_account_gate_state(std::shared_ptr<const AccountBrokerSettings> settings,
                                                          double duration_scale, core::Clock& clock,
                                                          const core::DiagOutput& diag);

// The caller's identity key and its binding: "provider:sub", else the
// wildcard entry for a paired device; nothing when neither is configured.
struct IdentityBinding {
  std::string key;
  const Binding* binding = nullptr;
};
std::optional<IdentityBinding> find_identity_binding(const std::map<std::string, Binding>& identities,
                                                     const records::AuthSession& session);

// The gate's own reply form: {"error": message} with Cache-Control no-store.
http::Reply account_error_reply(std::uint16_t status, std::string_view message);

// The handler of the account-mode catch-alls, reached only if a request gets
// past the gate: 500 "account gate unavailable".
boost::asio::awaitable<http::Reply> account_gate_unavailable(http::Request& request);

// Whether the method and path are one of the routes the gate leaves to
// their local handlers, and whether such a route needs a bound identity.
enum class LocalRoute { no, open, needs_identity };
LocalRoute classify_local_route(std::string_view method, std::string_view path);

// The route layer.
boost::asio::awaitable<http::Reply> account_gate_middleware(const AccountGateState& state, http::Request& request,
                                                            http::Next next);
http::Middleware account_gate_layer(std::shared_ptr<const AccountGateState> state);

}  // namespace ombrel::brokers
