#pragma once

// The owner broker's listening task: admits connections of the one allowed
// peer user under the global and the per-peer limit and starts one
// connection task for each.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "brokers/owner/listener.hpp"
#include "brokers/owner/owner_config.hpp"
#include "core/time/clock.hpp"
#include "core/async/semaphore.hpp"
#include "core/service_context.hpp"

namespace ombrel::brokers {

// One admitted connection: the stream on the runtime, when it was accepted
// (its deadlines count from there) and the two permits it holds until it and
// whatever it hands them to are done.
struct OwnerConnection {
  boost::asio::local::stream_protocol::socket stream;
  core::Clock::MonoTime accepted_at;
  core::SemaphorePermit global_permit;
  core::SemaphorePermit peer_permit;
};

using OwnerConnectionTask =
    std::function<boost::asio::awaitable<void>(OwnerConnection, std::shared_ptr<const OwnerBrokerState>)>;

struct AcceptLoopOptions {
  // `clock` paces the pauses after failed accepts; `diag` takes the loop's
  // warnings and its end. Both outlive the loop.
  AcceptLoopOptions(core::Clock& clock, const core::DiagOutput& diag) : clock(&clock), diag(&diag) {}

  core::Clock* clock;
  const core::DiagOutput* diag;
  // The accept call on the listening descriptor (a non-blocking, close-on-exec descriptor,
  // or -1 with errno set); ::accept4 unless replaced, so that the failures
  // the system gives only under exhaustion can be produced on demand.
  std::function<int(int)> accept;
  // Further workers that accept beside the listener's own, each on an
  // acceptor of its own for the same listening socket, and serve what they
  // accept: every worker serves relayed requests, and none waits for another
  // to pass it a connection (nor for its turn to be picked). Used by
  // spawn_owner_broker_accept_loop.
  std::vector<boost::asio::any_io_executor> more_workers;
};

// Runs until accepting fails for good or the listener is released (graceful
// shut-down); the guard's clean-up runs on the way out either way. An
// unexpected end says "account broker stopped: <error>".
boost::asio::awaitable<void> run_owner_broker_accept_loop(ListenerGuard guard,
                                                          std::shared_ptr<const OwnerBrokerState> state,
                                                          OwnerConnectionTask task, AcceptLoopOptions options);

// Starts the loop detached on the listener's executor, and one more on each
// of `more_workers`, and returns a stop that runs the guard's clean-up there,
// closes the further workers' acceptors and waits for both.
std::function<void()> spawn_owner_broker_accept_loop(ListenerGuard guard,
                                                     std::shared_ptr<const OwnerBrokerState> state,
                                                     OwnerConnectionTask task, AcceptLoopOptions options);

}  // namespace ombrel::brokers
