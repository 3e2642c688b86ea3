#include "http/websocket/ws_codec.hpp"

#include "http/reply.hpp"
#include "http/request.hpp"
#include "support/async.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;
using local_socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

// A loopback TCP connection: [0] for the codec, [1] for Beast.
std::pair<tcp::socket, tcp::socket> tcp_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  tcp::socket b = acceptor.accept();
  return {std::move(b), std::move(a)};
}

// Reads an HTTP head by hand; returns it and keeps what followed in `rest`.
std::string read_head(tcp::socket& socket, std::string& rest) {
  std::string data;
  asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n");
  auto end = data.find("\r\n\r\n") + 4;
  rest = data.substr(end);
  return data.substr(0, end);
}

std::string header_value(const std::string& head, std::string_view name) {
  auto at = head.find(std::string(name) + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  return head.substr(at, head.find("\r\n", at) - at);
}

// The server half of the opening handshake, done by hand with the raw 101
// builder; returns the bytes read past the request.
std::string accept_by_hand(tcp::socket& socket) {
  std::string rest;
  std::string head = read_head(socket, rest);
  Request request("GET", "/");
  request.headers.add("sec-websocket-key", header_value(head, "Sec-WebSocket-Key"));
  request.headers.add("sec-websocket-version", "13");
  request.websocket_upgrade_requested = true;
  Reply reply = raw_websocket_upgrade(request, "", nullptr);
  EXPECT_EQ(reply.status, 101);
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  out += "Sec-WebSocket-Accept: " + std::string(*reply.headers.get("sec-websocket-accept")) + "\r\n\r\n";
  asio::write(socket, asio::buffer(out));
  return rest;
}

// The client half by hand, with the key from RFC 6455's example.
std::string connect_by_hand(tcp::socket& socket) {
  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                               "Sec-WebSocket-Version: 13\r\n\r\n")));
  std::string rest;
  std::string head = read_head(socket, rest);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
  return rest;
}

WsMessage read_ok(asio::io_context& io, WsCodec& codec) {
  auto message = test::run_sync(io, codec.read());
  if (!message) throw std::runtime_error("read failed: " + message.error().detail);
  return *message;
}

void send_ok(asio::io_context& io, WsCodec& codec, WsKind kind, std::string payload) {
  auto sent = test::run_sync(io, codec.send(kind, payload));
  if (!sent) throw std::runtime_error("send failed: " + sent.error().detail);
}

TEST(WsCodec, ServerRoleAgainstBeastClient) {
  asio::io_context io;
  auto [ours, theirs] = tcp_pair(io);
  std::vector<std::string> pongs_seen;
  auto beast_side = std::async(std::launch::async, [&, socket = std::move(theirs)]() mutable {
    bws::stream<tcp::socket> ws(std::move(socket));
    ws.control_callback([&](bws::frame_type kind, beast::string_view payload) {
      if (kind == bws::frame_type::pong) pongs_seen.emplace_back(payload);
    });
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    ws.write(asio::buffer(std::string("hello")));
    ws.binary(true);
    ws.write(asio::buffer(std::string("\x00\xff", 2)));
    // A fragmented text message with a ping between its pieces.
    ws.text(true);
    ws.write_some(false, asio::buffer(std::string("frag")));
    ws.ping("in-between");
    ws.write_some(false, asio::buffer(std::string("men")));
    ws.write_some(true, asio::buffer(std::string("ted")));
    ws.write(asio::buffer(std::string(70'000, 'x')));
    // Replies from the codec: text, binary, a pong, then its close.
    std::vector<std::string> got;
    beast::flat_buffer buffer;
    for (int i = 0; i < 2; ++i) {
      ws.read(buffer);
      got.push_back(std::string(ws.got_text() ? "t:" : "b:") + beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
    beast::error_code ec;
    ws.read(buffer, ec);
    EXPECT_EQ(ec, bws::error::closed);
    EXPECT_EQ(ws.reason().code, 4001);
    EXPECT_EQ(ws.reason().reason, "bye");
    return got;
  });

  std::string rest = accept_by_hand(ours);
  auto stream = ws_byte_stream(ours);
  WsCodec codec(*stream, WsRole::server, {}, rest, core::real_clock());
  auto first = read_ok(io, codec);
  EXPECT_EQ(first.kind, WsKind::text);
  EXPECT_EQ(first.payload, "hello");
  auto second = read_ok(io, codec);
  EXPECT_EQ(second.kind, WsKind::binary);
  EXPECT_EQ(second.payload, std::string("\x00\xff", 2));
  // The ping arrives as a message of its own, before the message it
  // interrupted is whole, and nothing answers it.
  auto ping = read_ok(io, codec);
  EXPECT_EQ(ping.kind, WsKind::ping);
  EXPECT_EQ(ping.payload, "in-between");
  auto fragmented = read_ok(io, codec);
  EXPECT_EQ(fragmented.kind, WsKind::text);
  EXPECT_EQ(fragmented.payload, "fragmented");
  auto large = read_ok(io, codec);
  EXPECT_EQ(large.payload, std::string(70'000, 'x'));

  send_ok(io, codec, WsKind::text, "reply");
  send_ok(io, codec, WsKind::pong, "unasked");
  send_ok(io, codec, WsKind::binary, std::string(66'000, '\x01'));
  send_ok(io, codec, WsKind::close, std::string("\x0f\xa1" "bye", 5));
  // Beast answers the close; the answer reaches the caller as a message.
  auto echo = read_ok(io, codec);
  EXPECT_EQ(echo.kind, WsKind::close);
  EXPECT_EQ(echo.payload.substr(0, 2), "\x0f\xa1");
  codec.close();  // Beast waits for the end of the stream after the close

  auto got = beast_side.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "t:reply");
  EXPECT_EQ(got[1], "b:" + std::string(66'000, '\x01'));
  EXPECT_EQ(pongs_seen, std::vector<std::string>{"unasked"});
}

TEST(WsCodec, ClientRoleAgainstBeastServer) {
  asio::io_context io;
  auto [ours, theirs] = tcp_pair(io);
  auto beast_side = std::async(std::launch::async, [socket = std::move(theirs)]() mutable {
    bws::stream<tcp::socket> ws(std::move(socket));
    ws.accept();
    // Echoes every data message until the peer closes; pings are answered by
    // Beast itself.
    beast::flat_buffer buffer;
    int echoed = 0;
    while (true) {
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) return std::make_pair(echoed, ws.reason().code);
      ws.text(ws.got_text());
      ws.write(buffer.data());
      buffer.consume(buffer.size());
      ++echoed;
    }
  });

  std::string rest = connect_by_hand(ours);
  auto stream = ws_byte_stream(ours);
  WsCodec codec(*stream, WsRole::client, {}, rest, core::real_clock());
  send_ok(io, codec, WsKind::text, "über");
  EXPECT_EQ(read_ok(io, codec).payload, "über");
  send_ok(io, codec, WsKind::binary, std::string(100'000, '\x7f'));
  auto big = read_ok(io, codec);
  EXPECT_EQ(big.kind, WsKind::binary);
  EXPECT_EQ(big.payload, std::string(100'000, '\x7f'));
  send_ok(io, codec, WsKind::ping, "are you there");
  auto pong = read_ok(io, codec);
  EXPECT_EQ(pong.kind, WsKind::pong);
  EXPECT_EQ(pong.payload, "are you there");
  send_ok(io, codec, WsKind::close, std::string("\x03\xe8", 2));
  EXPECT_EQ(read_ok(io, codec).kind, WsKind::close);
  codec.close();
  auto [echoed, code] = beast_side.get();
  EXPECT_EQ(echoed, 2);
  EXPECT_EQ(code, 1000);
}

// A frame written by hand: `first` is the first byte (FIN, RSV, opcode).
std::string frame(std::uint8_t first, std::string_view payload, bool masked, std::uint64_t claimed_length = ~0ull) {
  std::string out(1, static_cast<char>(first));
  const std::uint64_t length = claimed_length == ~0ull ? payload.size() : claimed_length;
  const char mask_bit = masked ? '\x80' : '\0';
  if (length <= 125) {
    out += static_cast<char>(mask_bit | static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  }
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return out;
}

struct ReadCase {
  const char* name;
  WsRole role;
  std::string bytes;
  std::optional<WsFailure> failure;  // nothing: reads `expect` first
  std::string expect;
  std::size_t max_frame = 1024;
  std::size_t max_message = 2048;
};

std::vector<ReadCase> read_cases() {
  const auto S = WsRole::server;
  const auto C = WsRole::client;
  const std::string k1024(1024, 'k');
  const std::string k1025(1025, 'k');
  return {
      {"unmasked frame to a server", S, frame(0x81, "hi", false), WsFailure::protocol, ""},
      {"masked frame to a client", C, frame(0x81, "hi", true), WsFailure::protocol, ""},
      {"reserved bit", S, frame(0xC1, "hi", true), WsFailure::protocol, ""},
      {"unknown data opcode", S, frame(0x83, "hi", true), WsFailure::protocol, ""},
      {"unknown control opcode", C, frame(0x8B, "", false), WsFailure::protocol, ""},
      {"fragmented ping", S, frame(0x09, "p", true), WsFailure::protocol, ""},
      {"control payload of 126", S, frame(0x89, std::string(126, 'p'), true), WsFailure::protocol, ""},
      {"close of one byte", C, frame(0x88, "x", false), WsFailure::protocol, ""},
      {"64-bit length with the high bit", C, frame(0x82, "", false, 0x8000000000000000ull), WsFailure::protocol, ""},
      {"continuation first", S, frame(0x80, "x", true), WsFailure::protocol, ""},
      {"new message inside a fragmented one", S, frame(0x01, "a", true) + frame(0x81, "b", true),
       WsFailure::protocol, ""},
      {"text that is not UTF-8", C, frame(0x81, "\xc3\x28", false), WsFailure::protocol, ""},
      {"frame over the frame limit", S, frame(0x82, k1025, true), WsFailure::too_large, ""},
      {"frame over the limit refused from its header", C, frame(0x82, "", false, 1ull << 40), WsFailure::too_large,
       ""},
      {"pieces over the message limit", S, frame(0x02, k1024, true) + frame(0x00, k1024, true) + frame(0x80, "k", true),
       WsFailure::too_large, ""},
      {"stream ends inside a frame", C, frame(0x81, "hello", false).substr(0, 4), WsFailure::io, ""},
      {"stream ends between frames", C, "", WsFailure::closed, ""},
      {"frame at the frame limit", S, frame(0x82, k1024, true), std::nullopt, k1024},
      {"pieces at the message limit", S, frame(0x02, k1024, true) + frame(0x80, k1024, true), std::nullopt,
       k1024 + k1024},
      {"empty message", C, frame(0x82, "", false), std::nullopt, ""},
      {"16-bit length", C, frame(0x82, std::string(300, 'm'), false), std::nullopt, std::string(300, 'm')},
  };
}

TEST(WsCodec, ReadsOrRefusesFramesAsTheRulesSay) {
  for (const auto& c : read_cases()) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    local_socket ours(io), theirs(io);
    asio::local::connect_pair(ours, theirs);
    asio::write(theirs, asio::buffer(c.bytes));
    theirs.shutdown(local_socket::shutdown_send);
    auto stream = ws_byte_stream(ours);
    WsCodecLimits limits;
    limits.max_frame = c.max_frame;
    limits.max_message = c.max_message;
    limits.read_buffer = 7;  // frames arrive in many small pieces
    WsCodec codec(*stream, c.role, limits, {}, core::real_clock());
    auto got = test::run_sync(io, codec.read());
    if (c.failure) {
      ASSERT_FALSE(got) << "read a message of " << got->payload.size() << " bytes";
      EXPECT_EQ(got.error().failure, *c.failure) << got.error().detail;
    } else {
      ASSERT_TRUE(got) << got.error().detail;
      EXPECT_EQ(got->payload, c.expect);
    }
  }
}

TEST(WsCodec, BytesReadBeforeTheHandOverComeFirst) {
  asio::io_context io;
  local_socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  // The first frame and half of the second were read with the handshake.
  std::string both = frame(0x81, "first", true) + frame(0x81, "second", true);
  std::string received = both.substr(0, 15);
  asio::write(theirs, asio::buffer(both.substr(15)));
  auto stream = ws_byte_stream(ours);
  WsCodec codec(*stream, WsRole::server, {}, received, core::real_clock());
  EXPECT_EQ(read_ok(io, codec).payload, "first");
  EXPECT_EQ(read_ok(io, codec).payload, "second");
}

TEST(WsCodec, SendRefusesWhatItMayNotWriteBeforeWritingAnything) {
  asio::io_context io;
  local_socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  auto stream = ws_byte_stream(ours);
  WsCodecLimits limits;
  limits.max_message = 1000;
  limits.max_unwritten = 500;
  WsCodec codec(*stream, WsRole::client, limits, {}, core::real_clock());
  struct Case {
    WsKind kind;
    std::size_t size;
    WsFailure failure;
  };
  for (auto c : {Case{WsKind::ping, 126, WsFailure::protocol}, Case{WsKind::binary, 1001, WsFailure::too_large},
                 Case{WsKind::binary, 600, WsFailure::too_large}}) {
    auto sent = test::run_sync(io, codec.send(c.kind, std::string(c.size, 'z')));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().failure, c.failure);
  }
  EXPECT_EQ(theirs.available(), 0u);
  // A client's frames are masked, with a fresh key each time.
  send_ok(io, codec, WsKind::text, "same");
  send_ok(io, codec, WsKind::text, "same");
  std::string wire(2 * (2 + 4 + 4), '\0');
  asio::read(theirs, asio::buffer(wire));
  EXPECT_EQ(wire[1], '\x84');
  EXPECT_NE(wire.substr(2, 8), wire.substr(12, 8));
}

TEST(WsCodec, SendGivesUpAtItsDeadlineWhenThePeerStopsReading) {
  test::ContextThread ctx;
  local_socket ours(ctx.io()), theirs(ctx.io());
  asio::local::connect_pair(ours, theirs);
  core::ManualClock clock;
  auto stream = ws_byte_stream(ours);
  WsCodecLimits limits;
  limits.send_timeout = 5s;
  WsCodec codec(*stream, WsRole::server, limits, {}, clock);
  auto sending = ctx.spawn([](WsCodec& codec) -> asio::awaitable<WsError> {
    const std::string chunk(64 * 1024, 'a');
    while (true) {
      auto sent = co_await codec.send(WsKind::binary, chunk);
      if (!sent) co_return sent.error();
    }
  }(codec));
  // The peer reads nothing: the socket fills and a send waits on the clock.
  test::wait_or_throw([&] { return clock.sleeper_count() == 1; }, "a blocked send");
  clock.advance(4s);
  EXPECT_EQ(sending.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  auto error = test::get(sending);
  EXPECT_EQ(error.failure, WsFailure::timeout);
  ctx.call([&] { stream.reset(); });
}

}  // namespace
}  // namespace ombrel::http
