#include "approvals/routes.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "approvals/registry.hpp"
#include "approvals/socket/relay.hpp"
#include "auth/guard/guards.hpp"
#include "auth/state.hpp"
#include "core/runtime/blocking.hpp"
#include "http/error_status.hpp"
#include "http/json_payload.hpp"
#include "http/url/query_records.hpp"
#include "http/routing/router.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"
#include "redaction/stream_text.hpp"
#include "runs/launch/request_actor.hpp"
#include "runs/events/run_event_append.hpp"

namespace ombrel::approvals {

namespace asio = boost::asio;

namespace {

// How the approval routes answer a failure reported below them.
constexpr http::ErrorStatuses kApprovalErrors{};

http::Reply approval_error_reply(const ApprovalError& error) {
  return http::error_response(static_cast<std::uint16_t>(error.http_status()), error.text());
}

// The registry's lock may be held for a decision's whole delivery (up to its
// write bound), so no worker thread waits for it: every use goes through the
// blocking pool.
asio::awaitable<std::vector<ApprovalRecord>> list_off_worker(core::BlockingPool& pool,
                                                             std::shared_ptr<Registry> registry,
                                                             std::string principal,
                                                             std::optional<std::string> session_id,
                                                             std::optional<std::string> profile) {
  co_return co_await core::blocking(pool, [registry = std::move(registry), principal = std::move(principal),
                                           session_id = std::move(session_id), profile = std::move(profile)] {
    return list_approvals(*registry, principal, session_id, profile);
  });
}

// The record form of the list: members in declaration order; "[]" when it
// cannot be written.
std::string approval_list_text(const std::vector<ApprovalRecord>& records) {
  try {
    return json::to_text(records);
  } catch (const std::exception&) {
    return "[]";
  }
}

core::RedactedText approval_list_data(const std::string& text) {
  auto ordered = json::parse_ordered(text);
  if (!ordered) return core::FixedText("[]");
  return redaction::redact_stream_ordered_json(*ordered);
}

struct ApprovalStreamState {
  std::shared_ptr<Registry> registry;
  core::Clock* clock;
  core::BlockingPool* pool;
  std::string principal;
  std::optional<std::string> session_id;
  std::optional<std::string> profile;
  // The text of the last list sent; empty before the first.
  std::string last_sent;
  // The interval's next tick and the keep-alive's deadline; set on the
  // first read, so the first tick is at once.
  std::optional<core::Clock::MonoTime> next_tick;
  core::Clock::MonoTime quiet_until{};
};

asio::awaitable<std::optional<http::SseEvent>> next_approval_event(ApprovalStreamState& st) {
  core::Clock& clock = *st.clock;
  if (!st.next_tick) {
    st.next_tick = clock.mono_now();
    st.quiet_until = *st.next_tick + http::kSseKeepAliveInterval;
  }
  while (true) {
    co_await clock.sleep_until(*st.next_tick);
    // A tick that comes a whole interval late (a busy machine) counts from
    // when it came, so a stream never sends a burst of ticks to catch up.
    const core::Clock::MonoTime now = clock.mono_now();
    const core::Clock::MonoTime tick = now - *st.next_tick >= kApprovalStreamTick ? now : *st.next_tick;
    st.next_tick = tick + kApprovalStreamTick;

    std::string text =
        approval_list_text(co_await list_off_worker(*st.pool, st.registry, st.principal, st.session_id, st.profile));
    if (text != st.last_sent) {
      st.quiet_until = tick + http::kSseKeepAliveInterval;
      http::SseEvent event;
      event.event("approvals").data(approval_list_data(text));
      st.last_sent = std::move(text);
      co_return event;
    }
    if (tick >= st.quiet_until) {
      st.quiet_until = tick + http::kSseKeepAliveInterval;
      co_return http::SseEvent::keep_alive();
    }
  }
}

// Who lists, and which of their approvals: the query first (its
// rejection comes before the actor's), then the actor.
struct ListRequest {
  std::string principal;
  http::ApprovalsQuery query;
};

std::expected<ListRequest, http::Reply> read_list_request(const ApprovalRoutes& routes,
                                                          const records::AuthSession* session,
                                                          const std::optional<std::string>& broker_actor,
                                                          const http::Request& request) {
  auto query = http::read_query<http::ApprovalsQuery>(request);
  if (!query) return std::unexpected(std::move(query.error()));
  auto actor = approval_actor(routes.approvers, session, broker_actor);
  if (!actor) return std::unexpected(kApprovalErrors.reply(actor.error()));
  return ListRequest{std::move(*actor), std::move(*query)};
}

}  // namespace

http::EventStream approval_event_stream(std::shared_ptr<Registry> registry, core::Clock& clock,
                                        core::BlockingPool& pool, std::string principal,
                                        std::optional<std::string> session_id, std::optional<std::string> profile) {
  auto st = std::make_shared<ApprovalStreamState>(ApprovalStreamState{
      std::move(registry), &clock, &pool, std::move(principal), std::move(session_id), std::move(profile), {}, {}, {}});
  return [st]() { return next_approval_event(*st); };
}

asio::awaitable<http::Reply> list_tovrin_approvals(const ApprovalRoutes& routes, const records::AuthSession* session,
                                                   std::optional<std::string> broker_actor,
                                                   const http::Request& request) {
  auto reader = read_list_request(routes, session, broker_actor, request);
  if (!reader) co_return std::move(reader.error());
  const auto records =
      co_await list_off_worker(*routes.pool, routes.registry, std::move(reader->principal),
                               std::move(reader->query.session_id), std::move(reader->query.profile));
  co_return http::json_reply(approval_list_text(records));
}

asio::awaitable<http::Reply> stream_tovrin_approval_events(const ApprovalRoutes& routes,
                                                           const records::AuthSession* session,
                                                           std::optional<std::string> broker_actor,
                                                           const http::Request& request) {
  auto reader = read_list_request(routes, session, broker_actor, request);
  if (!reader) co_return std::move(reader.error());
  // The stream sends its own keep-alives, on the clock its ticks use.
  co_return http::sse_reply(approval_event_stream(routes.registry, *routes.clock, *routes.pool,
                                                  std::move(reader->principal), std::move(reader->query.session_id),
                                                  std::move(reader->query.profile)));
}

asio::awaitable<http::Reply> resolve_tovrin_approval(const ApprovalRoutes& routes, const records::AuthSession* session,
                                                     std::optional<std::string> broker_actor,
                                                     const http::Request& request) {
  auto payload = http::read_json_payload<records::TovrinApprovalDecisionPayload>(request);
  if (!payload) co_return std::move(payload.error());
  auto actor = approval_actor(routes.approvers, session, broker_actor);
  if (!actor) co_return kApprovalErrors.reply(actor.error());
  // A browser's decision must come from a page of this service; a relayed
  // broker request carries no browser headers.
  if (session != nullptr) {
    if (auto same = auth::require_same_origin(routes.auth->config, request.headers, kApprovalDecisionLabel); !same) {
      co_return kApprovalErrors.reply(same.error());
    }
  }
  auto decided = co_await core::blocking(*routes.pool, [registry = routes.registry, principal = std::move(*actor),
                                                        decision = std::move(*payload)] {
    return apply_approval_decision(*registry, principal, decision.approval_id, decision.profile, decision.session_id,
                                   decision.run_id, decision.decision);
  });
  if (!decided) co_return approval_error_reply(decided.error());
  // Also for a record this decision left unchanged: every decision is on
  // the run's record.
  if (routes.run_events) {
    co_await runs::append_run_event(*routes.run_events, decided->run_id, "approval.resolved",
                                    approval_event_payload(*decided), *routes.clock);
  }
  co_return http::json_reply(json::to_text(*decided));
}

void register_routes(http::Router& router, ApprovalRoutes routes) {
  auto ctx = std::make_shared<const ApprovalRoutes>(std::move(routes));
  using Handler = asio::awaitable<http::Reply> (*)(const ApprovalRoutes&, const records::AuthSession*,
                                                   std::optional<std::string>, const http::Request&);
  // Each handler gets the caller's session and, on a relayed request, the
  // account's actor.
  const auto bind = http::route_binder(ctx, [](const auto& routes, Handler handler, http::Request& request) {
    return handler(*routes, request.extension<records::AuthSession>(), runs::request_broker_actor(request), request);
  });
  http::RouteTraits buffered;
  buffered.in_owner_broker_set = true;
  http::RouteTraits stream = buffered;
  stream.reply = http::RouteTraits::ReplyKind::kStream;
  router.get("/api/tovrin/approvals", bind(&list_tovrin_approvals), buffered);
  router.get("/api/tovrin/approvals/events", bind(&stream_tovrin_approval_events), stream);
  router.post("/api/tovrin/approvals/resolve", bind(&resolve_tovrin_approval), buffered);
}

}  // namespace ombrel::approvals
