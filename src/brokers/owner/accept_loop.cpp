#include "brokers/owner/accept_loop.hpp"

#include "core/time/backoff.hpp"
#include "core/runtime/background.hpp"
#include "core/diag.hpp"
#include "core/service_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::brokers {

namespace asio = boost::asio;

namespace {

using Stream = asio::local::stream_protocol::socket;

bool is_released(ListenerParts& parts) {
  std::lock_guard lock(parts.mutex);
  return parts.released;
}

// What the loop is told by one accept attempt.
struct Accepted {
  int fd = -1;
  std::optional<std::string> fatal;  // the loop ends with this text
};

// Waits for the listener and accepts one connection. Passing failures are
// retried (resource shortages after a growing pause); only a broken listener
// ends the loop. Nothing, without a fatal text, once the listener is released.
asio::awaitable<Accepted> accept_one(ListenerParts& parts, BrokerAcceptor& acceptor, const AcceptLoopOptions& options,
                                     core::AcceptBackoff& backoff) {
  // A connection already waiting is taken without a trip through the
  // reactor; the wait comes only after "would block".
  bool wait = false;
  for (;;) {
    if (is_released(parts)) co_return Accepted{};
    if (wait) {
      auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (is_released(parts)) co_return Accepted{};
      if (ec) co_return Accepted{.fatal = ec.message()};
    }
    wait = true;
    const int listen_fd = acceptor.native_handle();
    const int fd = options.accept ? options.accept(listen_fd)
                                  : ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff.reset();
      co_return Accepted{.fd = fd, .fatal = std::nullopt};
    }
    const int error = errno;
    switch (error) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case EINTR:
      case ECONNABORTED:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: {
        const auto pause = backoff.next();
        core::DiagLine("WARN")
            .text("account broker accept failed; retrying")
            .kv("error", std::strerror(error))
            .kv("retry_ms", static_cast<std::int64_t>(pause.count()))
            .emit(*options.diag);
        co_await options.clock->sleep_for(pause);
        continue;
      }
      default:
        co_return Accepted{.fatal = std::strerror(error)};
    }
  }
}

// The peer's user id, when the socket can tell it.
std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

// Each connection holds on to the task: a coroutine made from a lambda
// reads the lambda's captures from the lambda object, which must outlive the
// connection even when the loop has ended. Shared, not copied: a copy of the
// function would be an allocation per connection.
asio::awaitable<void> run_connection(std::shared_ptr<const OwnerConnectionTask> task, OwnerConnection connection,
                                     std::shared_ptr<const OwnerBrokerState> state) {
  co_await (*task)(std::move(connection), std::move(state));
}

// Accepts on `acceptor` and serves each admitted connection on the
// acceptor's own worker, until the listener is released (nothing) or
// accepting fails for good (why).
asio::awaitable<std::optional<std::string>> accept_connections(ListenerParts& parts, BrokerAcceptor& acceptor,
                                                               std::shared_ptr<const OwnerBrokerState> state,
                                                               std::shared_ptr<const OwnerConnectionTask> task,
                                                               const AcceptLoopOptions& options) {
  const auto executor = co_await asio::this_coro::executor;
  core::AcceptBackoff backoff;
  for (;;) {
    // A free slot is taken without suspending; only a full broker waits.
    auto free_slot = state->global_permits->try_acquire();
    core::SemaphorePermit global = free_slot ? std::move(*free_slot) : co_await state->global_permits->acquire();
    Accepted accepted = co_await accept_one(parts, acceptor, options, backoff);
    if (accepted.fd < 0) co_return std::move(accepted.fatal);
    Stream stream(executor);
    boost::system::error_code ec;
    stream.assign(asio::local::stream_protocol(), accepted.fd, ec);
    if (ec) {
      ::close(accepted.fd);
      co_return ec.message();
    }
    const auto accepted_at = options.clock->mono_now();
    // Refused peers learn nothing: the stream is closed before a byte is
    // written, and the global permit goes back with `global`.
    const auto uid = peer_uid(stream.native_handle());
    if (!uid || *uid != state->allowed_peer_uid) continue;
    auto peer = state->per_peer_permits->try_acquire();
    if (!peer) continue;
    asio::co_spawn(
        executor,
        run_connection(task, OwnerConnection{std::move(stream), accepted_at, std::move(global), std::move(*peer)},
                       state),
        asio::detached);
  }
}

// A further worker's loop, on an acceptor of its own for the same listening
// socket.
asio::awaitable<void> run_worker_accept_loop(std::shared_ptr<ListenerParts> parts,
                                             std::shared_ptr<BrokerAcceptor> acceptor,
                                             std::shared_ptr<const OwnerBrokerState> state,
                                             std::shared_ptr<const OwnerConnectionTask> task,
                                             AcceptLoopOptions options) {
  auto fatal = co_await accept_connections(*parts, *acceptor, std::move(state), std::move(task), options);
  boost::system::error_code ignored;
  acceptor->close(ignored);
  if (fatal) core::DiagLine("ERROR").text("account broker worker stopped accepting: " + *fatal).emit(*options.diag);
}

// Acceptors for the further workers, each on a duplicate of the listening
// descriptor registered with that worker; none when a duplicate cannot be
// made (the listener's own worker then accepts alone).
std::vector<std::shared_ptr<BrokerAcceptor>> worker_acceptors(BrokerAcceptor& listener,
                                                              const std::vector<asio::any_io_executor>& workers) {
  std::vector<std::shared_ptr<BrokerAcceptor>> out;
  for (const auto& worker : workers) {
    const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    auto acceptor = std::make_shared<BrokerAcceptor>(worker);
    boost::system::error_code ec;
    acceptor->assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      break;
    }
    out.push_back(std::move(acceptor));
  }
  return out;
}

// The listener's own loop: its clean-up runs on the way out either way.
asio::awaitable<void> run_listener_loop(ListenerGuard guard, std::shared_ptr<const OwnerBrokerState> state,
                                        std::shared_ptr<const OwnerConnectionTask> task, AcceptLoopOptions options) {
  ListenerParts& parts = guard.parts();
  auto fatal = co_await accept_connections(parts, *parts.acceptor, state, std::move(task), options);
  guard.release();
  state.reset();
  if (fatal) core::DiagLine("ERROR").text("account broker stopped: " + *fatal).emit(*options.diag);
}

}  // namespace

asio::awaitable<void> run_owner_broker_accept_loop(ListenerGuard guard, std::shared_ptr<const OwnerBrokerState> state,
                                                   OwnerConnectionTask task, AcceptLoopOptions options) {
  co_await run_listener_loop(std::move(guard), std::move(state),
                             std::make_shared<const OwnerConnectionTask>(std::move(task)), std::move(options));
}

std::function<void()> spawn_owner_broker_accept_loop(ListenerGuard guard,
                                                     std::shared_ptr<const OwnerBrokerState> state,
                                                     OwnerConnectionTask task, AcceptLoopOptions options) {
  const asio::any_io_executor executor = guard.parts().acceptor->get_executor();
  std::shared_ptr<ListenerParts> parts = guard.share();
  auto more = worker_acceptors(*guard.parts().acceptor, options.more_workers);
  auto shared_task = std::make_shared<const OwnerConnectionTask>(std::move(task));
  for (const auto& acceptor : more) {
    asio::co_spawn(acceptor->get_executor(), run_worker_accept_loop(parts, acceptor, state, shared_task, options),
                   asio::detached);
  }
  auto held = std::make_shared<std::optional<ListenerGuard>>(std::move(guard));
  core::spawn_background(executor, "account-broker", *options.diag,
                         [held, state = std::move(state), shared_task, options]() mutable {
                           return run_listener_loop(std::move(**held), std::move(state), shared_task,
                                                    std::move(options));
                         });
  // The listener's clean-up first (no loop accepts once it is released),
  // then each further worker's acceptor closed on its own worker.
  return [executor, parts = std::move(parts), more = std::move(more)] {
    asio::co_spawn(
        executor,
        [parts]() -> asio::awaitable<void> {
          release_owner_broker_listener(*parts);
          co_return;
        },
        asio::use_future)
        .get();
    for (const auto& acceptor : more) {
      asio::co_spawn(
          acceptor->get_executor(),
          [acceptor]() -> asio::awaitable<void> {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            co_return;
          },
          asio::use_future)
          .get();
    }
  };
}

}  // namespace ombrel::brokers
