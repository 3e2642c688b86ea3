#include "voice/grok/grok_transport_upgrade.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "http/websocket/raw_upgrade.hpp"
#include "http/request.hpp"

namespace ombrel::voice {

namespace asio = boost::asio;

namespace {

// The relay waiting for its upgrade. Whoever takes it first decides: the
// session (it runs), the time limit or the reply's end (it is dropped).
struct PendingRelay {
  std::mutex mutex;
  std::optional<VoiceTransportRelay> relay;

  std::optional<VoiceTransportRelay> take() {
    std::lock_guard lock(mutex);
    auto out = std::move(relay);
    relay.reset();
    return out;
  }
};

// Drops the relay unrun when the reply's session goes without having run
// (the reply was never sent, or the 101 could not be written).
struct DropUnrun {
  std::shared_ptr<PendingRelay> pending;
  ~DropUnrun() {
    if (pending) pending->take();
  }
};

asio::awaitable<void> give_up_after(std::shared_ptr<PendingRelay> pending, core::Clock& clock,
                                    core::Clock::MonoTime deadline) {
  co_await clock.sleep_until(deadline);
  pending->take();
}

asio::awaitable<void> run_voice_transport_upgrade(std::shared_ptr<PendingRelay> pending,
                                                  http::RawUpgradedConnection& connection, core::Clock& clock) {
  auto relay = pending->take();
  if (!relay) co_return;  // too late: the transport has been given back
  RelaySocket socket = grok_client_socket(connection, clock);
  co_await (*relay)(socket);
  socket.close();
}

}  // namespace

http::Reply voice_transport_upgrade(const http::Request& request, std::string_view subprotocol,
                                    VoiceTransportRelay relay, const asio::any_io_executor& executor,
                                    core::Clock& clock) {
  auto pending = std::make_shared<PendingRelay>();
  pending->relay = std::move(relay);
  const auto deadline = clock.mono_now() + kVoiceUpgradeLimit;
  auto guard = std::make_shared<DropUnrun>();
  guard->pending = pending;
  http::Reply reply = http::raw_websocket_upgrade(
      request, subprotocol, [pending, guard, &clock](http::RawUpgradedConnection& connection) {
        return run_voice_transport_upgrade(pending, connection, clock);
      });
  if (reply.status == 101) {
    asio::co_spawn(executor, give_up_after(pending, clock, deadline), asio::detached);
  }
  return reply;
}

}  // namespace ombrel::voice
