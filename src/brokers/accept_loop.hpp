#pragma once

// The owner broker's listening task: admits connections of the one allowed
// peer user under the global and the per-peer limit and starts one
// connection task for each.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <functional>
#include <memory>

#include "brokers/listener.hpp"
#include "brokers/owner_config.hpp"
#include "core/clock.hpp"
#include "core/semaphore.hpp"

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
  core::Clock* clock = &core::real_clock();
  // The accept call on the listening descriptor (a non-blocking, close-on-exec descriptor,
  // or -1 with errno set); ::accept4 unless replaced, so that the failures
  // the system gives only under exhaustion can be produced on demand.
  std::function<int(int)> accept;
  // Where each admitted connection is registered and its task runs; the
  // loop's own executor when not given. The service hands out its workers in
  // turn, so relayed requests are served by every worker, not only by the
  // one that accepts them.
  std::function<boost::asio::any_io_executor()> connection_executor;
};

// Runs until accepting fails for good or the listener is released (graceful
// shut-down); the guard's clean-up runs on the way out either way. An
// unexpected end says "account broker stopped: <error>".
boost::asio::awaitable<void> run_owner_broker_accept_loop(ListenerGuard guard,
                                                          std::shared_ptr<const OwnerBrokerState> state,
                                                          OwnerConnectionTask task, AcceptLoopOptions options = {});

// Starts the loop detached on the listener's executor and returns a stop
// that runs the guard's clean-up there and waits for it.
std::function<void()> spawn_owner_broker_accept_loop(ListenerGuard guard,
                                                     std::shared_ptr<const OwnerBrokerState> state,
                                                     OwnerConnectionTask task, AcceptLoopOptions options = {});

}  // namespace ombrel::brokers
