#pragma once

// The owner broker's listening socket, set up under its admission lock: only
// one broker owns the path at a time, a leftover socket is replaced only when
// the lock's record proves it was ours and nobody listens on it, and nothing
// another user could have put at the path is trusted, served or removed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "brokers/owner/owner_config.hpp"
#include "brokers/owner/owner_socket.hpp"
#include "core/files/fs.hpp"

namespace ombrel::brokers {

using BrokerAcceptor = boost::asio::local::stream_protocol::acceptor;

// What a ListenerGuard holds; shared with the stop of graceful shut-down.
struct ListenerParts {
  std::mutex mutex;
  std::unique_ptr<BrokerAcceptor> acceptor;
  core::UniqueFd dir_fd;
  std::string name;
  core::UniqueFd lock_fd;
  core::UniqueFd lock_dup;
  SocketIdentity identity;
  bool released = false;
};

// The clean-up: closes the listener, removes the socket only while it is the
// one recorded, clears the record only while it names that socket, then
// closes the directory and both lock descriptors, which ends the lock. Every
// step may fail silently; a second call does nothing.
void release_owner_broker_listener(ListenerParts& parts);

// Holds the listening socket, the socket directory, the lock file (twice:
// the exclusive lock lasts while either descriptor is open) and the identity
// of the socket the admission record names. Dropping it, or release(),
// removes the socket and clears the record when they are still ours.
class ListenerGuard {
 public:
  ListenerGuard(std::unique_ptr<BrokerAcceptor> acceptor, core::UniqueFd dir_fd, std::string name,
                core::UniqueFd lock_fd, core::UniqueFd lock_dup, SocketIdentity identity);
  ListenerGuard(ListenerGuard&&) noexcept = default;
  // Not assignable: the guard it replaced would go without its clean-up.
  ListenerGuard& operator=(ListenerGuard&&) = delete;
  ~ListenerGuard();

  ListenerParts& parts() const { return *parts_; }
  // A second hold on the same listener, for a stop that runs the clean-up
  // from outside the task that owns the guard (on the listener's executor).
  std::shared_ptr<ListenerParts> share() const { return parts_; }
  void release() { release_owner_broker_listener(*parts_); }

 private:
  std::shared_ptr<ListenerParts> parts_;
};

// The set-up, from the validated owner broker file; the first refusal is a
// fixed reason text. The listener is registered on `executor`.
std::expected<ListenerGuard, std::string_view> set_up_owner_broker_listener(
    const OwnerBrokerState& state, const boost::asio::any_io_executor& executor);

// Splits the socket path into its directory and last component.
struct SplitSocketPath {
  std::string directory;
  std::string name;
};
std::expected<SplitSocketPath, std::string_view> split_socket_path(const std::string& socket_path);

}  // namespace ombrel::brokers
