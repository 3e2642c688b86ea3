#pragma once

// Cancelling abandoned MCP OAuth flows on their gateways: best effort, a few
// at a time, bounded in time, never failing and never logging. Callers take
// the flows out of the table first and hand the sweep their cancel targets.

#include "auth/sessions/session_routes.hpp"
#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "mcp/oauth/oauth_client.hpp"
#include "mcp/oauth/oauth_flows.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace ombrel::mcp {

inline constexpr std::size_t kMcpOauthSweepConcurrency = 8;
inline constexpr std::chrono::seconds kMcpOauthSweepDeadline{2};
inline constexpr std::chrono::seconds kMcpOauthSweepInterval{30};

struct McpOauthSweepSettings {
  std::size_t concurrency = kMcpOauthSweepConcurrency;
  core::Clock::Duration deadline = kMcpOauthSweepDeadline;
  // The deadline is read on this clock; required.
  core::Clock* clock = nullptr;
  // Where the gateways' connections are looked up; required.
  core::BlockingPool* pool = nullptr;
};

// Cancels each target on its gateway, in list order, at most `concurrency`
// at once. Ends when every cancel has finished or `deadline` after its
// start: then the transfers under way are cancelled and the targets not yet
// started are dropped unsent. An empty list ends at once. The cancels run
// on the awaiting coroutine's executor and keep what they use alive, so an
// abandoned one may finish (within a poll wake-up) after the sweep returned.
boost::asio::awaitable<void> sweep_mcp_oauth_flows(std::shared_ptr<const McpOauthHttpClient> client,
                                                   McpOauthGatewayDirectory directory,
                                                   std::vector<McpOauthCancelTarget> targets,
                                                   McpOauthSweepSettings settings = {});

struct McpOauthSweepTaskSettings {
  core::Clock::Duration period = kMcpOauthSweepInterval;
  McpOauthSweepSettings sweep;
};

// Forever: the first tick at once, then every `period` on the context's
// clock (missed ticks delivered at once); each takes the expired flows and
// sweeps them, on the context's clock and pool.
boost::asio::awaitable<void> mcp_oauth_sweep_task(std::shared_ptr<McpOauthFlowTable> table,
                                                  std::shared_ptr<const McpOauthHttpClient> client,
                                                  McpOauthGatewayDirectory directory, core::ServiceContext context,
                                                  McpOauthSweepTaskSettings settings = {});

// Ends a started sweep task (cancels it on its executor): from any thread,
// any number of times; returns at once.
using McpOauthSweepStop = std::function<void()>;

// mcp_oauth_sweep_task started on `executor`; it runs until the returned
// stop (or the end of the process). A failure other than the stop is
// reported to the context's diagnostic writer as "[mcp-oauth-sweep]
// background task failed: <what>".
McpOauthSweepStop spawn_mcp_oauth_sweep_task(const boost::asio::any_io_executor& executor,
                                             std::shared_ptr<McpOauthFlowTable> table,
                                             std::shared_ptr<const McpOauthHttpClient> client,
                                             McpOauthGatewayDirectory directory, const core::ServiceContext& context,
                                             McpOauthSweepTaskSettings settings = {});

// Sign-out's part: takes every flow of the session's subject and awaits
// their sweep (on the context's clock and pool); whatever the sweep meets,
// the sign-out goes on.
auth::SignOutHook mcp_oauth_sign_out_hook(std::shared_ptr<McpOauthFlowTable> table,
                                          std::shared_ptr<const McpOauthHttpClient> client,
                                          McpOauthGatewayDirectory directory, const core::ServiceContext& context,
                                          McpOauthSweepSettings settings = {});

}  // namespace ombrel::mcp
