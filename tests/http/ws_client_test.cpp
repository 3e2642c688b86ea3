#include "http/websocket/ws_client.hpp"

#include "support/async.hpp"
#include "support/ws_peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

namespace ombrel::http {
namespace {

using test::ContextThread;
using test::get;
using test::WsPeer;
using namespace std::chrono_literals;

core::Result<WsClient> dial(ContextThread& ctx, std::string address, std::uint16_t port, std::string target,
                            WsClientOptions options = {}) {
  return get(ctx.spawn(WsClient::connect(std::move(address), port, std::move(target), options)));
}

std::optional<WsClient::Message> read(ContextThread& ctx, WsClient& client) { return get(ctx.spawn(client.read())); }

TEST(WsClient, ExchangesFramesAndSkipsControlFrames) {
  WsPeer peer;
  ContextThread ctx;
  auto client = dial(ctx, "127.0.0.1", peer.port(), "/api/ws?token=abc");
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE(peer.wait_connections(1));
  EXPECT_EQ(peer.target(), "/api/ws?token=abc");

  EXPECT_TRUE(get(ctx.spawn(client->write_text("{\"a\":1}"))));
  EXPECT_EQ(peer.next_text(), "{\"a\":1}");

  peer.send_ping();
  peer.send_binary(std::string("\x00\x01", 2));
  peer.send_text("hello");
  auto first = read(ctx, *client);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->binary);
  EXPECT_EQ(first->data, std::string("\x00\x01", 2));
  auto second = read(ctx, *client);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->binary);
  EXPECT_EQ(second->data, "hello");
}

TEST(WsClient, FramesHeldBackGoOutInOrderOnRelease) {
  WsPeer peer;
  ContextThread ctx;
  auto client = dial(ctx, "127.0.0.1", peer.port(), "/");
  ASSERT_TRUE(client);
  ctx.call([&] { client->hold_frames(true); });
  for (const char* text : {"one", "two", "three"}) EXPECT_TRUE(get(ctx.spawn(client->write_text(text))));
  ctx.call([&] { client->hold_frames(false); });
  EXPECT_EQ(peer.next_text(), "one");
  EXPECT_EQ(peer.next_text(), "two");
  EXPECT_EQ(peer.next_text(), "three");
}

TEST(WsClient, ReadEndsOnCloseFrameDropAndOversizedMessage) {
  {
    WsPeer peer;
    ContextThread ctx;
    auto client = dial(ctx, "127.0.0.1", peer.port(), "/");
    ASSERT_TRUE(client);
    ASSERT_TRUE(peer.wait_connections(1));
    peer.send_close(4401);
    EXPECT_FALSE(read(ctx, *client));
    EXPECT_EQ(client->peer_close_code(), 4401);
    EXPECT_FALSE(client->is_open());
    EXPECT_FALSE(get(ctx.spawn(client->write_text("late"))));
  }
  {
    WsPeer peer;
    ContextThread ctx;
    auto client = dial(ctx, "127.0.0.1", peer.port(), "/");
    ASSERT_TRUE(client);
    ASSERT_TRUE(peer.wait_connections(1));
    peer.drop();
    EXPECT_FALSE(read(ctx, *client));
    EXPECT_FALSE(client->peer_close_code());
  }
  {
    WsPeer peer;
    ContextThread ctx;
    WsClientOptions options;
    options.max_message = 1024;
    auto client = dial(ctx, "127.0.0.1", peer.port(), "/", options);
    ASSERT_TRUE(client);
    ASSERT_TRUE(peer.wait_connections(1));
    peer.send_text(std::string(1024, 'a'));
    peer.send_text(std::string(1025, 'b'));
    auto fits = read(ctx, *client);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->data.size(), 1024u);
    EXPECT_FALSE(read(ctx, *client));
    EXPECT_TRUE(peer.wait_disconnected());
  }
}

TEST(WsClient, TheDefaultCapIsSixteenMebibytes) {
  WsPeer peer;
  ContextThread ctx;
  auto client = dial(ctx, "127.0.0.1", peer.port(), "/");
  ASSERT_TRUE(client);
  ASSERT_TRUE(peer.wait_connections(1));
  peer.send_text(std::string(kWsClientMaxMessage, 'x'));
  peer.send_text(std::string(kWsClientMaxMessage + 1, 'y'));
  auto fits = read(ctx, *client);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->data.size(), kWsClientMaxMessage);
  EXPECT_FALSE(read(ctx, *client));
}

TEST(WsClient, CloseFromAnotherThreadEndsAPendingRead) {
  WsPeer peer;
  ContextThread ctx;
  auto client = dial(ctx, "127.0.0.1", peer.port(), "/");
  ASSERT_TRUE(client);
  auto pending = ctx.spawn(client->read());
  ASSERT_TRUE(peer.wait_connections(1));
  client->close();
  EXPECT_FALSE(get(pending));
  EXPECT_TRUE(peer.wait_disconnected());
}

TEST(WsClient, ConnectFailures) {
  ContextThread ctx;
  // Only loopback literals are dialled; names are never resolved.
  for (const char* address : {"10.0.0.1", "localhost", "example.com", "::ffff:10.0.0.1"}) {
    auto refused = dial(ctx, address, 80, "/");
    ASSERT_FALSE(refused) << address;
    EXPECT_EQ(refused.error().code, core::ErrorCode::invalid_input) << address;
  }

  {
    WsPeer::Options options;
    options.refuse_status = 401;
    WsPeer peer(options);
    auto refused = dial(ctx, "127.0.0.1", peer.port(), "/api/ws?token=secret-token");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.find("secret-token"), std::string::npos);
  }
  {
    WsPeer::Options options;
    options.never_answer = true;
    WsPeer peer(options);
    WsClientOptions client_options;
    client_options.handshake_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto timed_out = dial(ctx, "127.0.0.1", peer.port(), "/", client_options);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message, "timed out after 0.3s");
    EXPECT_EQ(timed_out.error().code, core::ErrorCode::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  }
  {
    // A port nobody listens on: bind one, note it, close it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    auto refused = dial(ctx, "127.0.0.1", port, "/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, core::ErrorCode::unavailable);
  }
}

}  // namespace
}  // namespace ombrel::http
