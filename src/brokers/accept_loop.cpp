#include "brokers/accept_loop.hpp"

#include "core/backoff.hpp"
#include "core/background.hpp"
#include "core/diag.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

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
asio::awaitable<Accepted> accept_one(ListenerParts& parts, const AcceptLoopOptions& options,
                                     core::AcceptBackoff& backoff) {
  // A connection already waiting is taken without a trip through the
  // reactor; the wait comes only after "would block".
  bool wait = false;
  for (;;) {
    if (is_released(parts)) co_return Accepted{};
    if (wait) {
      auto [ec] =
          co_await parts.acceptor->async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (is_released(parts)) co_return Accepted{};
      if (ec) co_return Accepted{.fatal = ec.message()};
    }
    wait = true;
    const int listen_fd = parts.acceptor->native_handle();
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
            .emit();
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

}  // namespace

asio::awaitable<void> run_owner_broker_accept_loop(ListenerGuard guard, std::shared_ptr<const OwnerBrokerState> state,
                                                   OwnerConnectionTask task, AcceptLoopOptions options) {
  if (options.clock == nullptr) options.clock = &core::real_clock();
  const auto executor = co_await asio::this_coro::executor;
  ListenerParts& parts = guard.parts();
  core::AcceptBackoff backoff;
  const auto shared_task = std::make_shared<const OwnerConnectionTask>(std::move(task));
  std::optional<std::string> fatal;
  while (!fatal) {
    // A free slot is taken without suspending; only a full broker waits.
    auto free_slot = state->global_permits->try_acquire();
    core::SemaphorePermit global = free_slot ? std::move(*free_slot) : co_await state->global_permits->acquire();
    Accepted accepted = co_await accept_one(parts, options, backoff);
    if (accepted.fd < 0) {
      fatal = std::move(accepted.fatal);
      break;
    }
    const asio::any_io_executor where = options.connection_executor ? options.connection_executor() : executor;
    Stream stream(where);
    boost::system::error_code ec;
    stream.assign(asio::local::stream_protocol(), accepted.fd, ec);
    if (ec) {
      ::close(accepted.fd);
      fatal = ec.message();
      break;
    }
    const auto accepted_at = options.clock->mono_now();
    // Refused peers learn nothing: the stream is closed before a byte is
    // written, and the global permit goes back with `global`.
    const auto uid = peer_uid(stream.native_handle());
    if (!uid || *uid != state->allowed_peer_uid) continue;
    auto peer = state->per_peer_permits->try_acquire();
    if (!peer) continue;
    asio::co_spawn(
        where,
        run_connection(shared_task,
                       OwnerConnection{std::move(stream), accepted_at, std::move(global), std::move(*peer)}, state),
        asio::detached);
  }
  guard.release();
  state.reset();
  if (fatal) core::DiagLine("ERROR").text("account broker stopped: " + *fatal).emit();
}

std::function<void()> spawn_owner_broker_accept_loop(ListenerGuard guard,
                                                     std::shared_ptr<const OwnerBrokerState> state,
                                                     OwnerConnectionTask task, AcceptLoopOptions options) {
  const asio::any_io_executor executor = guard.parts().acceptor->get_executor();
  std::shared_ptr<ListenerParts> parts = guard.share();
  auto held = std::make_shared<std::optional<ListenerGuard>>(std::move(guard));
  core::spawn_background(executor, "account-broker",
                         [held, state = std::move(state), task = std::move(task), options]() mutable {
                           return run_owner_broker_accept_loop(std::move(**held), std::move(state), std::move(task),
                                                               std::move(options));
                         });
  return [executor, parts = std::move(parts)] {
    asio::co_spawn(
        executor,
        [parts]() -> asio::awaitable<void> {
          release_owner_broker_listener(*parts);
          co_return;
        },
        asio::use_future)
        .get();
  };
}

}  // namespace ombrel::brokers
