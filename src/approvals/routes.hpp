#pragma once

// The approvers' routes: the list, the approvals event stream and the
// decision. Each serves the main router and the owner broker's route set
// alike; a caller sees and decides only the approvals of the runs it
// started.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "approvals/approvers.hpp"
#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "http/request.hpp"
#include "http/sse.hpp"

namespace ombrel::auth {
struct AuthState;
}

namespace ombrel::http {
class Router;
}

namespace ombrel::runs {
class RunEventRecorder;
}

namespace ombrel::approvals {

struct Registry;

// How often an approvals stream looks at the registry; protocol values, the
// same in tests of the running binary.
inline constexpr std::chrono::seconds kApprovalStreamTick{1};
inline constexpr std::string_view kApprovalDecisionLabel = "Approval decision";

struct ApprovalRoutes {
  std::shared_ptr<Registry> registry;
  ApproverPolicy approvers;
  // The same-origin guard's settings.
  std::shared_ptr<auth::AuthState> auth;
  // Where "approval.resolved" is appended to the decided approval's run (the
  // chat service); none records nothing.
  std::shared_ptr<runs::RunEventRecorder> run_events;
  // The streams' interval and keep-alive, and the appended events' stamps;
  // required.
  core::Clock* clock = nullptr;
  // Where the registry is read and changed, off the workers; required.
  core::BlockingPool* pool = nullptr;
};

// The caller is a signed-in session or a relayed broker actor's principal
// (`broker_actor`); the registered routes pass the request's session and
// the principal of its broker actor, if any.
boost::asio::awaitable<http::Reply> list_tovrin_approvals(const ApprovalRoutes& routes,
                                                          const records::AuthSession* session,
                                                          std::optional<std::string> broker_actor,
                                                          const http::Request& request);
boost::asio::awaitable<http::Reply> stream_tovrin_approval_events(const ApprovalRoutes& routes,
                                                                  const records::AuthSession* session,
                                                                  std::optional<std::string> broker_actor,
                                                                  const http::Request& request);
boost::asio::awaitable<http::Reply> resolve_tovrin_approval(const ApprovalRoutes& routes,
                                                            const records::AuthSession* session,
                                                            std::optional<std::string> broker_actor,
                                                            const http::Request& request);

// The principal's approvals (filtered) as "approvals" events: the first at
// once, then one whenever a tick finds the list's text changed; a keep-alive
// comment after kSseKeepAliveInterval without either. Holds the last text
// sent and its two deadlines; `clock` and `pool` (where the registry is
// read) must outlive it.
http::EventStream approval_event_stream(std::shared_ptr<Registry> registry, core::Clock& clock,
                                        core::BlockingPool& pool, std::string principal,
                                        std::optional<std::string> session_id, std::optional<std::string> profile);

// GET /api/tovrin/approvals, GET /api/tovrin/approvals/events, POST
// /api/tovrin/approvals/resolve, each also in the owner broker's set.
void register_routes(http::Router& router, ApprovalRoutes routes);

}  // namespace ombrel::approvals
