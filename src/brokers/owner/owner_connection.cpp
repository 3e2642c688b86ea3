#include "brokers/owner/owner_connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "audit/ledger/ledger.hpp"
#include "audit/ledger/record.hpp"
#include "auth/sessions/auth_session.hpp"
#include "brokers/deadline_watch.hpp"
#include "brokers/relayed_route.hpp"
#include "brokers/voice_envelope.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/async/waiter.hpp"
#include "records/auth/auth_session.hpp"
#include "records/broker.hpp"

namespace ombrel::brokers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kInvalidEnvelope = "invalid envelope";
constexpr std::string_view kBrokerActorPrefix = "broker:";
constexpr std::size_t kAuditTargetLimit = 256;

std::unexpected<core::Error> refuse(std::string_view text) { return core::fail(std::string(text)); }

// The contract row the request is, once the identity may ask for it. The
// four refusals share one text: the peer must not learn which it was.
core::Result<const AccountContractRoute*> authorise(const OwnerBrokerState& state,
                                                    const records::WireRequest& wire) {
  const auto policy = state.identities.find(wire.identity);
  if (policy == state.identities.end()) return refuse(kAccessDenied);
  if (wire.principal != state.owner_principal || wire.principal != policy->second.principal) {
    return refuse(kAccessDenied);
  }
  const AccountContractRoute* route = match_relayed_route(wire.method, wire.path);
  if (route == nullptr) return refuse(kAccessDenied);
  const auto& granted = policy->second.capabilities;
  if (wire.capability != route->capability ||
      std::find(granted.begin(), granted.end(), wire.capability) == granted.end()) {
    return refuse(kAccessDenied);
  }
  return route;
}

// The body within the route's budget: the Base64 text is measured before it
// is decoded, so an oversized body is never allocated.
core::Result<std::string> decode_body(const records::WireRequest& wire, const AccountContractRoute& route) {
  const std::size_t budget = request_body_budget(route.method, route.path);
  if (wire.body_base64.size() > base64_text_allowance(budget)) return refuse(kInvalidEnvelope);
  auto body = core::base64_decode(wire.body_base64, core::Base64Mode::kStrict);
  if (!body || body->size() > budget) return refuse(kInvalidEnvelope);
  return std::move(*body);
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_http_method(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// An origin-form target: visible ASCII only.
bool is_request_target(std::string_view target) {
  return !target.empty() && target.front() == '/' && std::all_of(target.begin(), target.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
}

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

struct RelayedRequest {
  std::shared_ptr<http::Request> request;
  std::optional<PreparedVoiceUpgrade> upgrade;
};

// The request as the route set sees it: only what the broker vouches for.
// Whatever headers the account side's user sent never get this far.
core::Result<RelayedRequest> build_relayed_request(const records::WireRequest& wire,
                                                   const AccountContractRoute& route, std::string body,
                                                   std::optional<VoiceAdmission> admission,
                                                   const std::shared_ptr<ConnectionPermits>& permits) {
  if (!is_request_target(wire.path)) return refuse("invalid request");
  RelayedRequest out;
  out.request = std::make_shared<http::Request>(wire.method, wire.path);
  http::Request& request = *out.request;
  request.headers.set("content-type", "application/json");
  request.body = std::move(body);
  request.insert_extension(
      records::BrokerActor{std::string(kBrokerActorPrefix) + wire.principal, std::shared_ptr<const void>(permits)});
  if (admission) request.insert_extension(std::move(admission->session));
  if (route.streaming == ContractStreaming::web_socket) {
    auto [sender, receiver] = core::make_oneshot<voice::OwnerBrokerStream>();
    request.insert_extension(voice::OwnerVoiceUpgrade{
        std::make_shared<core::OneShotReceiver<voice::OwnerBrokerStream>>(std::move(receiver)),
        std::shared_ptr<const void>(permits)});
    out.upgrade.emplace(std::move(sender));
    request.insert_extension(auth::VoiceTransportOrigin{});
    if (!admission || !admission->ticket) return refuse("voice ticket required");
    std::string protocol = std::string(kVoiceProtocolPrefix) + *admission->ticket;
    if (!is_header_value(protocol)) return refuse("voice ticket header");
    request.headers.set("sec-websocket-protocol", protocol);
  }
  return out;
}

// The route set's one call and the wait for its reply, which the first
// response deadline may end first: whichever settles it first wins. All of
// it happens on the connection's executor.
struct RouteWait {
  std::optional<http::Reply> reply;
  bool settled = false;
  core::detail::WaiterPtr waiter;
  asio::cancellation_signal cancel;  // the call's
};

void settle(RouteWait& wait, std::optional<http::Reply> reply) {
  if (wait.settled) return;
  wait.settled = true;
  wait.reply = std::move(reply);
  if (auto waiter = std::exchange(wait.waiter, nullptr)) core::detail::wake(waiter);
}

void route_deadline_reached(void* wait) { settle(*static_cast<RouteWait*>(wait), std::nullopt); }

// Starts the route set's one call beside the connection, so that a head
// that does not come in time can be given up on without waiting for the
// handler to notice. An escaping exception is a plain 500, as on the port.
void start_route_call(const asio::any_io_executor& executor, std::shared_ptr<const http::Router> router,
                      std::shared_ptr<http::Request> request, const std::shared_ptr<RouteWait>& wait) {
  asio::co_spawn(
      executor,
      [router = std::move(router), request = std::move(request), wait]() mutable -> asio::awaitable<void> {
        http::Reply reply;
        try {
          reply = co_await router->handle(*request);
        } catch (const std::exception&) {
          reply = http::text_reply(500, "Internal Server Error");
        }
        settle(*wait, std::move(reply));
      },
      asio::bind_cancellation_slot(wait->cancel.slot(), asio::detached));
}

asio::awaitable<core::Result<http::Reply>> run_route_set(std::shared_ptr<const http::Router> router,
                                                         std::shared_ptr<http::Request> request, core::Clock& clock,
                                                         core::Clock::Duration wait_for) {
  const Deadline deadline = deadline_after(clock, wait_for);
  const auto executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<RouteWait>();
  // The call runs at once, up to its first wait: a reply made without one is
  // there before any sleep would have been needed.
  start_route_call(executor, std::move(router), std::move(request), wait);
  DeadlineWatch watch;
  if (!wait->settled) {
    if (deadline) watch.arm(executor, clock, *deadline, &route_deadline_reached, wait.get());
    auto park = [&](const core::detail::WaiterPtr& waiter) {
      if (wait->settled) {
        core::detail::wake(waiter);
      } else {
        wait->waiter = waiter;
      }
    };
    co_await core::detail::suspend_with(park);
  }
  watch.disarm();
  if (!wait->reply) {
    // The handler is told to stop; whatever it still answers goes nowhere.
    wait->cancel.emit(asio::cancellation_type::terminal);
    co_return refuse("first response deadline");
  }
  co_return std::move(*wait->reply);
}

std::string audit_target(std::string_view method, std::string_view path) {
  std::string target = std::string(method) + " " + std::string(path);
  if (target.size() <= kAuditTargetLimit) return target;
  std::size_t cut = kAuditTargetLimit;
  while (cut > 0 && (static_cast<unsigned char>(target[cut]) & 0xC0) == 0x80) --cut;
  target.resize(cut);
  return target;
}

// One ledger record of a relayed request that reached the route set: who
// relayed it for whom, what it asked for and how it was answered.
asio::awaitable<void> record_relayed_request(const OwnerConnectionOptions& options, const records::WireRequest& wire,
                                             std::string result, audit::AppendWait wait) {
  const std::shared_ptr<audit::SecurityAuditLog>& log = options.security_audit;
  if (!log) co_return;
  audit::AuditEvent event;
  event.request_id = wire.request_id;
  event.actor = audit::AuditActor{std::string(kBrokerActorPrefix) + wire.principal, wire.identity, "account-broker"};
  event.action = wire.capability;
  event.target = audit_target(wire.method, wire.path);
  event.result = std::move(result);
  event.source = "account-broker";
  auto appended = co_await audit::append_security_audit_record(log, std::move(event), wait);
  if (!appended) options.diag->line("[account-broker] relayed request not recorded in the security audit ledger");
}

struct Admitted {
  records::WireRequest wire;
  const AccountContractRoute* route = nullptr;
  std::string body;
  std::optional<VoiceAdmission> voice;
};

// Steps up to the rebuilt request's parts: challenge, request, protocol
// checks, authorisation, body, voice envelope.
asio::awaitable<core::Result<Admitted>> admit(BrokerSocket& socket, core::Clock::MonoTime accepted_at,
                                              const OwnerBrokerState& state, const OwnerConnectionOptions& options) {
  core::Clock& clock = *options.clock;
  const std::string_view key = state.transport_key.bytes();
  const Deadline handshake = deadline_from(accepted_at, kHandshakeWindow);
  auto passed = [&] { return handshake && clock.mono_now() > *handshake; };
  // A connection that waited out its window in a stalled runtime gets no
  // challenge at all.
  if (passed()) co_return refuse("request deadline");
  auto challenge = co_await issue_challenge(socket, key, clock, handshake, options.entropy);
  if (!challenge) co_return std::unexpected(std::move(challenge.error()));
  if (passed()) co_return refuse("request deadline");
  auto wire = co_await read_wire_request(socket, clock, handshake);
  if (!wire) co_return std::unexpected(std::move(wire.error()));
  if (auto checked = check_wire_request(*wire, key, *challenge, clock); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto route = authorise(state, *wire);
  if (!route) co_return std::unexpected(std::move(route.error()));
  auto body = decode_body(*wire, **route);
  if (!body) co_return std::unexpected(std::move(body.error()));

  Admitted admitted{std::move(*wire), *route, std::move(*body), std::nullopt};
  if (admitted.route->capability.starts_with(kVoiceCapabilityPrefix)) {
    std::optional<VoiceIdentityView> identity;
    if (state.voice_identity) identity = VoiceIdentityView{state.voice_identity->provider, state.voice_identity->sub};
    auto voice = parse_voice_envelope(identity, admitted.wire.timestamp, admitted.body,
                                      admitted.route->streaming == ContractStreaming::web_socket, clock);
    if (!voice) co_return std::unexpected(std::move(voice.error()));
    admitted.body = std::move(voice->body);
    admitted.voice = std::move(*voice);
  }
  if (!is_http_method(admitted.wire.method)) co_return refuse("invalid method");
  co_return std::move(admitted);
}

// The answer on the connection: the voice transport handed the socket after
// its 101 start frame, or the framed response.
asio::awaitable<core::Result<void>> answer(BrokerSocket& socket, const OwnerBrokerState& state,
                                           const records::WireRequest& wire, const AccountContractRoute& route,
                                           RelayedRequest built, http::Reply reply,
                                           const OwnerConnectionOptions& options) {
  core::Clock& clock = *options.clock;
  if (built.upgrade && reply.status == 101) {
    ResponseFrameParts start{wire.request_id, 0, "start", std::uint16_t{101}, kOwnerVoiceContentType, {}};
    auto written =
        co_await write_response_frame(socket, state.transport_key.bytes(), start, options.relay.frame_write, clock);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return hand_over_voice_upgrade(std::move(socket), std::move(*built.upgrade));
  }
  // The handler's receiver, if any, now sees the channel closed.
  built.upgrade.reset();
  const OwnerRelayTarget target{socket, state.transport_key.bytes(), wire.request_id, clock, options.relay};
  co_return co_await frame_owner_response(target, route, std::move(reply));
}

}  // namespace

OwnerConnectionOptions OwnerConnectionOptions::scaled(double scale) const {
  if (!(scale > 0.0 && scale < 1.0)) return *this;
  OwnerConnectionOptions out = *this;
  out.first_response_wait = scale_wait(first_response_wait, scale);
  out.relay = relay.scaled(scale);
  return out;
}

core::Result<void> hand_over_voice_upgrade(voice::OwnerBrokerStream socket, PreparedVoiceUpgrade upgrade) {
  // A receiver that is gone leaves the socket with the failed send, which
  // closes it.
  if (!upgrade.send(std::move(socket))) return refuse("voice upgrade canceled");
  return {};
}

asio::awaitable<core::Result<void>> serve_owner_broker_connection(OwnerConnection connection,
                                                                  std::shared_ptr<const OwnerBrokerState> state,
                                                                  std::shared_ptr<const http::Router> router,
                                                                  OwnerConnectionOptions options) {
  auto permits = std::make_shared<ConnectionPermits>(
      ConnectionPermits{state, std::move(connection.global_permit), std::move(connection.peer_permit)});
  BrokerSocket& socket = connection.stream;
  core::Clock& clock = *options.clock;

  auto admitted = co_await admit(socket, connection.accepted_at, *state, options);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  const records::WireRequest& wire = admitted->wire;
  const AccountContractRoute& route = *admitted->route;

  auto built = build_relayed_request(wire, route, std::move(admitted->body), std::move(admitted->voice), permits);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // The set's own body limit is applied the way a transport applies it.
  router->prepare(*built->request);
  if (built->request->body.size() > built->request->body_limit()) built->request->mark_body_limit_exceeded();

  auto reply = co_await run_route_set(router, built->request, clock, options.first_response_wait);
  std::string result = reply ? std::to_string(reply->status) : std::string("no response");
  // An event stream may be relayed for minutes: its record is written before
  // it starts, so a stream cut short (the service stopping) is on record too.
  const bool streamed = reply && reply->stream_body() != nullptr;
  if (streamed) co_await record_relayed_request(options, wire, result, audit::AppendWait::at_once);
  core::Result<void> outcome;
  if (!reply) {
    outcome = std::unexpected(std::move(reply.error()));
  } else {
    outcome = co_await answer(socket, *state, wire, route, std::move(*built), std::move(*reply), options);
  }
  // Any other answer's record is written once the peer has its answer and the
  // connection's slots are free again: the account side may already be
  // relaying its next request, which the owner would otherwise turn away for
  // want of a slot.
  // The request, with its actor, is gone by now, unless a handler kept it.
  boost::system::error_code ignored;
  socket.close(ignored);
  built->request.reset();
  built->upgrade.reset();
  permits.reset();
  // Nothing waits on this record any more, so the ledger may hold it to
  // share a batch with others.
  if (!streamed) {
    co_await record_relayed_request(options, wire, std::move(result), audit::AppendWait::may_wait);
  }
  co_return outcome;
}

OwnerConnectionTask owner_connection_task(std::shared_ptr<const http::Router> router, OwnerConnectionOptions options) {
  return [router = std::move(router), options = std::move(options)](
             OwnerConnection connection, std::shared_ptr<const OwnerBrokerState> state) -> asio::awaitable<void> {
    auto served = co_await serve_owner_broker_connection(std::move(connection), std::move(state), router, options);
    if (!served) options.diag->line(std::string(kRelayEndedPrefix) + served.error().message);
  };
}

}  // namespace ombrel::brokers
