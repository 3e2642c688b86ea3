#include "voice/grok/grok_transport_upgrade.hpp"

#include "http/websocket/raw_upgrade.hpp"
#include "http/request.hpp"
#include "support/async.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ombrel::voice {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

http::Request upgrade_request(bool valid) {
  http::Request request("GET", "/api/collection/voice/sessions/x/transport");
  request.websocket_upgrade_requested = valid;
  request.headers.add("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
  request.headers.add("sec-websocket-version", "13");
  return request;
}

// What the relay saw of the client, and whether its starting state is alive.
struct UpgradeProbe {
  std::shared_ptr<int> state = std::make_shared<int>(0);
  std::weak_ptr<int> watch = state;
  std::mutex mutex;
  std::vector<std::string> seen;  // sizes of whole messages, or "error: <kind>"
  bool ran = false;

  VoiceTransportRelay relay() {
    return [this, held = std::exchange(state, nullptr)](RelaySocket& socket) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mutex);
        ran = true;
      }
      while (true) {
        auto message = co_await socket.codec->read();
        std::lock_guard lock(mutex);
        if (!message) {
          seen.push_back("error: " + std::to_string(int(message.error().failure)));
          co_return;
        }
        seen.push_back(std::to_string(message->payload.size()));
      }
    };
  }
  bool released() const { return watch.expired(); }
};

std::string masked_frame(std::size_t length, bool mask = true) {
  std::string frame(14, '\0');
  std::optional<std::array<std::uint8_t, 4>> key;
  if (mask) key = std::array<std::uint8_t, 4>{1, 2, 3, 4};
  frame.resize(http::ws_write_frame_header(reinterpret_cast<std::uint8_t*>(frame.data()), http::WsKind::binary, length,
                                           key));
  std::string payload(length, 'p');
  if (mask) {
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(payload[i] ^ (*key)[i % 4]);
  }
  return frame + payload;
}

TEST(VoiceTransportUpgrade, AnUpgradeThatNeverCompletesGivesTheStateBack) {
  core::ManualClock clock;
  core::ManualClock stall_clock;
  test::ContextThread io;
  {
    UpgradeProbe refused;
    auto reply = voice_transport_upgrade(upgrade_request(false), "om-voice.t", refused.relay(), io.executor(), clock);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(refused.released());
  }
  {
    UpgradeProbe dropped;
    {
      auto reply = voice_transport_upgrade(upgrade_request(true), "om-voice.t", dropped.relay(), io.executor(), clock);
      EXPECT_EQ(reply.status, 101);
      EXPECT_EQ(reply.headers.get("sec-websocket-protocol"), "om-voice.t");
      EXPECT_FALSE(dropped.released());
    }
    EXPECT_TRUE(dropped.released());  // the reply went unsent
  }
  UpgradeProbe stalled;
  auto reply =
      voice_transport_upgrade(upgrade_request(true), "om-voice.t", stalled.relay(), io.executor(), stall_clock);
  ASSERT_TRUE(test::wait_until([&] { return stall_clock.sleeper_count() == 1; }));
  stall_clock.advance(4'999ms);
  EXPECT_FALSE(stalled.released());
  stall_clock.advance(1ms);
  ASSERT_TRUE(test::wait_until([&] { return stalled.released(); }));

  // The 101 went out too late: the session ends at once, relaying nothing.
  asio::io_context peer_io;
  tcp::acceptor acceptor(io.io(), {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(peer_io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  http::RawUpgradedConnection connection{server, {}};
  test::get(io.spawn(reply.upgrade_body()->raw(connection)));
  EXPECT_FALSE(stalled.ran);
  io.call([&] { server.close(); });
}

TEST(VoiceTransportUpgrade, TheUpgradedSocketTakesMaskedMessagesUpTo96KiB) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"98,304 then 98,305 bytes", masked_frame(98'304) + masked_frame(98'305), {"98304", "error: 3"}},
      {"an unmasked frame", masked_frame(10, false), {"error: 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::ManualClock clock;
    test::ContextThread io;
    UpgradeProbe probe;
    auto reply = voice_transport_upgrade(upgrade_request(true), "om-voice.t", probe.relay(), io.executor(), clock);
    asio::io_context peer_io;
    tcp::acceptor acceptor(io.io(), {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(peer_io);
    client.connect(acceptor.local_endpoint());
    auto server = std::make_unique<tcp::socket>(acceptor.accept());
    // The first bytes arrived with the request, the rest come later.
    http::RawUpgradedConnection connection{*server, c.bytes.substr(0, 7)};
    auto session = io.spawn(reply.upgrade_body()->raw(connection));
    // The socket may refuse and close before all of it is written.
    boost::system::error_code ignored;
    asio::write(client, asio::buffer(c.bytes.data() + 7, c.bytes.size() - 7), ignored);
    test::get(session);
    EXPECT_TRUE(probe.ran);
    EXPECT_EQ(probe.seen, c.seen);
    reply = http::Reply(200);
    EXPECT_TRUE(probe.released());
    io.call([&] { server.reset(); });
  }
}

}  // namespace
}  // namespace ombrel::voice
