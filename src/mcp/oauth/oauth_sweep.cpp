#include "mcp/oauth/oauth_sweep.hpp"

#include "core/runtime/background.hpp"
#include "core/diag.hpp"
#include "core/runtime/blocking.hpp"
#include "core/async/reply_slot.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <string>
#include <map>
#include <mutex>

namespace ombrel::mcp {

namespace asio = boost::asio;

namespace {

// An end of the sweep task other than its stop.
void report_sweep_task_failure(const core::DiagOutput& diag, std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;
    diag.tagged("mcp-oauth-sweep", std::string("background task failed: ") + e.what());
  } catch (const std::exception& e) {
    diag.tagged("mcp-oauth-sweep", std::string("background task failed: ") + e.what());
  } catch (...) {
    diag.tagged("mcp-oauth-sweep", "background task failed: unknown error");
  }
}

// What the cancels of one sweep share. The last cancel to end drops it,
// and with it the sender the sweep waits on.
struct SweepWork {
  explicit SweepWork(core::ReplySlotSender<bool> sender) : finished(std::move(sender)) {}

  std::shared_ptr<const McpOauthHttpClient> client;
  core::BlockingPool* pool = nullptr;
  McpOauthGatewayDirectory directory;
  std::vector<McpOauthCancelTarget> targets;
  http::FetchCancel cancel;
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
  core::ReplySlotSender<bool> finished;

  std::mutex mutex;
  std::size_t next = 0;
  // Each gateway's token, looked up once per sweep.
  std::map<std::string, std::optional<std::string>> tokens;

  std::optional<std::optional<std::string>> known_token(const std::string& gateway_id) {
    std::lock_guard lock(mutex);
    auto it = tokens.find(gateway_id);
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }
  void remember_token(const std::string& gateway_id, const std::optional<std::string>& token) {
    std::lock_guard lock(mutex);
    tokens.emplace(gateway_id, token);
  }

  std::optional<McpOauthCancelTarget> take_next() {
    if (abandoned->load()) return std::nullopt;
    std::lock_guard lock(mutex);
    if (next >= targets.size()) return std::nullopt;
    return targets[next++];
  }
};

asio::awaitable<void> cancel_in_turn(std::shared_ptr<SweepWork> work) {
  while (auto target = work->take_next()) {
    try {
      std::optional<std::string> token;
      if (auto known = work->known_token(target->gateway_id)) {
        token = std::move(*known);
      } else {
        token = co_await core::blocking(*work->pool, [directory = work->directory, id = target->gateway_id] {
          return find_gateway_connection(directory, id);
        });
        work->remember_token(target->gateway_id, token);
      }
      if (work->abandoned->load()) break;
      (void)co_await cancel_remote_mcp_oauth_flow(*work->client, target->scope(), target->remote_flow_id,
                                                  std::move(token), work->cancel);
    } catch (...) {
      // A cancel is a courtesy to the gateway; its failure changes nothing.
    }
  }
}

}  // namespace

asio::awaitable<void> sweep_mcp_oauth_flows(std::shared_ptr<const McpOauthHttpClient> client,
                                            McpOauthGatewayDirectory directory,
                                            std::vector<McpOauthCancelTarget> targets,
                                            McpOauthSweepSettings settings) {
  if (targets.empty() || !client) co_return;
  core::Clock& clock = *settings.clock;
  const core::Clock::MonoTime deadline = clock.mono_now() + settings.deadline;
  auto [sender, receiver] = core::make_reply_slot<bool>();
  const std::size_t lanes = std::min(std::max<std::size_t>(settings.concurrency, 1), targets.size());
  auto work = std::make_shared<SweepWork>(std::move(sender));
  work->client = std::move(client);
  work->pool = settings.pool;
  work->directory = std::move(directory);
  work->targets = std::move(targets);
  const http::FetchCancel cancel = work->cancel;
  const auto abandoned = work->abandoned;
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < lanes; ++i) asio::co_spawn(executor, cancel_in_turn(work), asio::detached);
  work.reset();
  // Settles when the last lane lets go of the work (or at the deadline).
  const core::Clock::Duration left = deadline - clock.mono_now();
  (void)co_await receiver.receive_within(std::max(left, core::Clock::Duration::zero()), clock);
  abandoned->store(true);
  cancel.cancel();
}

asio::awaitable<void> mcp_oauth_sweep_task(std::shared_ptr<McpOauthFlowTable> table,
                                           std::shared_ptr<const McpOauthHttpClient> client,
                                           McpOauthGatewayDirectory directory, core::ServiceContext context,
                                           McpOauthSweepTaskSettings settings) {
  core::Clock& clock = context.clock;
  McpOauthSweepSettings sweep = settings.sweep;
  sweep.clock = &clock;
  sweep.pool = &context.blocking;
  core::BackgroundPass pass = [table, client, directory, &clock, sweep]() -> asio::awaitable<void> {
    auto expired = take_expired_mcp_oauth_flows(*table, clock.mono_now());
    co_await sweep_mcp_oauth_flows(client, directory, std::move(expired), sweep);
  };
  co_await core::run_periodic("mcp-oauth-sweep", clock, settings.period, std::move(pass));
}

McpOauthSweepStop spawn_mcp_oauth_sweep_task(const asio::any_io_executor& executor,
                                             std::shared_ptr<McpOauthFlowTable> table,
                                             std::shared_ptr<const McpOauthHttpClient> client,
                                             McpOauthGatewayDirectory directory, const core::ServiceContext& context,
                                             McpOauthSweepTaskSettings settings) {
  // Held by the task's end and by the stop: emitted only on the task's
  // executor, as a signal must be.
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      executor, mcp_oauth_sweep_task(std::move(table), std::move(client), std::move(directory), context, settings),
      asio::bind_cancellation_slot(signal->slot(), [signal, diag = &context.diag](std::exception_ptr failure) {
        if (failure) report_sweep_task_failure(*diag, std::move(failure));
      }));
  return [executor, signal] {
    asio::post(executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
}

auth::SignOutHook mcp_oauth_sign_out_hook(std::shared_ptr<McpOauthFlowTable> table,
                                          std::shared_ptr<const McpOauthHttpClient> client,
                                          McpOauthGatewayDirectory directory, const core::ServiceContext& context,
                                          McpOauthSweepSettings settings) {
  settings.clock = &context.clock;
  settings.pool = &context.blocking;
  return [table = std::move(table), client = std::move(client), directory = std::move(directory),
          settings](const auth::AuthSession& session) -> asio::awaitable<void> {
    if (!table) co_return;
    auto targets = take_mcp_oauth_flows_of_owner(*table, session.sub);
    co_await sweep_mcp_oauth_flows(client, directory, std::move(targets), settings);
  };
}

}  // namespace ombrel::mcp
