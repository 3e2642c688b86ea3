#include "http/sse.hpp"
#include "http/websocket/websocket.hpp"
#include "redaction/stream_text.hpp"

#include "support/wait.hpp"
#include "server_fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <fstream>
#include <sstream>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombrel::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::HttpClient;

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (without assuming any speed, up to a deadline) until `flag` is set.
void wait_until_set(const std::atomic<bool>& flag) {
  ombrel::test::wait_or_throw([&] { return flag.load(); }, "a flag the server sets");
}

Router basic_app() {
  Router r;
  r.get("/hello", [](Request& req) -> asio::awaitable<Reply> {
    Reply reply = text_reply(200, "hello " + std::string(req.query()));
    reply.headers.set("x-peer", req.remote_ip);
    co_return reply;
  });
  r.post("/echo", [](Request& req) -> asio::awaitable<Reply> {
    auto body = read_body(req);
    if (!body) co_return std::move(body.error());
    co_return text_reply(200, std::string(*body));
  });
  r.post("/ignores-body", [](Request&) -> asio::awaitable<Reply> { co_return text_reply(200, "ran"); });
  r.get("/throws", [](Request&) -> asio::awaitable<Reply> {
    co_await pause_for(0ms);
    throw std::runtime_error("boom");
  });
  r.get("/empty", [](Request&) -> asio::awaitable<Reply> { co_return empty_reply(204); });
  r.get("/injected", [](Request&) -> asio::awaitable<Reply> {
    Reply reply = empty_reply(307);
    reply.headers.set("location", std::string("/next\r\nset-cookie: a=1\0b", 24));
    co_return reply;
  });
  Router small;
  small.post("/small", [](Request& req) -> asio::awaitable<Reply> {
    auto body = read_body(req);
    if (!body) co_return std::move(body.error());
    co_return text_reply(200, "got " + std::to_string(body->size()));
  });
  small.body_limit(16);
  r.merge(std::move(small));
  return r;
}

using Server = test::ServerFixture;

TEST_F(Server, KeepAliveHeadAndPipelining) {
  serve(basic_app());
  auto c = client();
  auto r1 = c->get("/hello?a=1");
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "hello a=1");
  EXPECT_EQ(r1.header("x-peer").value_or(""), "127.0.0.1");
  EXPECT_TRUE(r1.header("date").has_value());
  EXPECT_FALSE(r1.header("connection").has_value());

  // HEAD runs the GET handler and sends the head only, with the length.
  auto head = c->head("/hello?a=1");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length").value_or(""), "9");
  EXPECT_EQ(head.body, "");

  auto none = c->get("/empty");
  EXPECT_EQ(none.status, 204);
  EXPECT_FALSE(none.header("content-length").has_value());

  // Three requests in one write come back in order on the same connection.
  std::string batch = c->format_request("GET", "/hello?n=1", {}, "") +
                      c->format_request("POST", "/echo", {}, "second") +
                      c->format_request("GET", "/hello?n=3", {}, "");
  c->send_raw(batch);
  EXPECT_EQ(c->read_response().body, "hello n=1");
  EXPECT_EQ(c->read_response().body, "second");
  EXPECT_EQ(c->read_response().body, "hello n=3");
  EXPECT_TRUE(c->is_connected());
  EXPECT_EQ(c->get("/hello").status, 200);

  // Unmatched paths without a fallback: an empty 404.
  EXPECT_EQ(c->get("/nothing").status, 404);
  // HTTP/1.0 without keep-alive closes after the reply.
  c->send_raw("GET /hello HTTP/1.0\r\n\r\n");
  auto old = c->read_response();
  EXPECT_EQ(old.status, 200);
  EXPECT_TRUE(c->wait_closed());
}

TEST_F(Server, LineBreaksAndNulsInHeaderValuesGoOutAsBlanks) {
  serve(basic_app());
  auto c = client();
  auto reply = c->get("/injected");
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(reply.header("location").value_or(""), "/next  set-cookie: a=1 b");
  EXPECT_FALSE(reply.header("set-cookie").has_value());
  EXPECT_TRUE(c->is_connected());
}

TEST_F(Server, RequestBodyLimitIsEnforcedWhileReading) {
  serve(basic_app());
  auto c = client();
  EXPECT_EQ(c->post("/small", std::string(16, 'x')).body, "got 16");

  // Declared too long: refused without reading; the connection then closes.
  auto over = c->post("/small", std::string(17, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(over.header("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(over.header("connection").value_or(""), "close");

  // Chunked: noticed while reading.
  auto c2 = client();
  c2->send_raw(
      "POST /small HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
  EXPECT_EQ(c2->read_response().status, 413);

  // A route that reads no body is not affected by the limit.
  auto c3 = client();
  EXPECT_EQ(c3->post("/ignores-body", std::string(3 * 1024 * 1024, 'x')).body, "ran");
  EXPECT_EQ(c3->post("/echo", std::string(3 * 1024 * 1024, 'x')).status, 413);

  // Expect: 100-continue gets the interim reply, then the answer.
  auto c4 = client();
  c4->send_raw("POST /echo HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 5\r\n\r\n");
  c4->send_raw("hello");
  auto cont = c4->read_response();
  EXPECT_EQ(cont.status, 200);
  EXPECT_EQ(cont.body, "hello");
}

TEST_F(Server, AnEscapingExceptionBecomesAPlain500) {
  serve(basic_app());
  auto c = client();
  auto r = c->get("/throws");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
  // The connection goes on serving.
  EXPECT_EQ(c->get("/hello").status, 200);
}

TEST_F(Server, ABadRequestAffectsOnlyItsConnection) {
  ServerOptions options;
  options.header_limit = 1024;
  serve(basic_app(), options);
  auto good = client();
  EXPECT_EQ(good->get("/hello").status, 200);

  const char* malformed[] = {
      "THIS IS NOT HTTP\r\n\r\n",
      "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\ncontent-length: 6\r\n\r\nhello!",
      "POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: gzip\r\n\r\nabc",
      "POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const char* raw : malformed) {
    SCOPED_TRACE(raw);
    auto bad = client();
    bad->send_raw(raw);
    EXPECT_EQ(bad->read_response().status, 400);
    EXPECT_TRUE(bad->wait_closed());
  }

  auto huge = client();
  huge->send_raw("GET /hello HTTP/1.1\r\nhost: x\r\nx-big: " + std::string(2000, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge->read_response().status, 431);
  EXPECT_TRUE(huge->wait_closed());

  EXPECT_EQ(good->get("/hello").status, 200);
}

TEST_F(Server, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  ServerOptions options;
  options.idle_timeout = 50ms;
  serve(basic_app(), options);
  auto c = client();
  EXPECT_EQ(c->get("/hello").status, 200);
  EXPECT_TRUE(c->wait_closed());
}

// Connections read time from the server's clock, not the machine's: on a
// clock that stands still an idle connection outlives its timeout, and is
// closed once the clock has moved past it.
TEST_F(Server, TheIdleTimeoutRunsOnTheServersClock) {
  core::ManualClock clock;
  ServerOptions options;
  options.idle_timeout = 50ms;
  serve(basic_app(), options, clock);
  auto c = client();
  EXPECT_EQ(c->get("/hello").status, 200);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c->get("/hello").status, 200) << "closed on the machine's time";
  std::this_thread::sleep_for(300ms);
  clock.advance(1s);
  EXPECT_TRUE(c->wait_closed());
}

// A connection waits for its next request in one of two ways (in its
// coroutine for a short while after a request, then as a plain read): a
// request is served whichever way it finds the connection waiting, and the
// idle timeout counts from the last reply through both, never less.
TEST_F(Server, AKeptAliveConnectionIsServedAfterAnyPauseAndClosedWhenIdle) {
  ServerOptions options;
  options.idle_timeout = 700ms;
  serve(basic_app(), options);
  auto c = client();
  for (auto pause : {0ms, 0ms, 5ms, 350ms, 0ms, 350ms}) {
    std::this_thread::sleep_for(pause);
    EXPECT_EQ(c->get("/hello").body, "hello ");
  }
  // Pipelined behind a pause.
  std::this_thread::sleep_for(350ms);
  c->send_raw(c->format_request("GET", "/hello?a", {}, "") + c->format_request("GET", "/hello?b", {}, ""));
  EXPECT_EQ(c->read_response().body, "hello a");
  EXPECT_EQ(c->read_response().body, "hello b");
  const auto last_reply = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->wait_closed());
  EXPECT_GE(std::chrono::steady_clock::now() - last_reply, 700ms) << "closed before its idle timeout";
}

// An SSE stream that sends one event and then stays quiet until cancelled.
Router sse_app(std::atomic<bool>& source_ended, std::chrono::milliseconds keep_alive) {
  Router r;
  r.get("/events", [&source_ended, keep_alive](Request&) -> asio::awaitable<Reply> {
    auto sent = std::make_shared<bool>(false);
    auto ended = std::shared_ptr<std::atomic<bool>>(&source_ended, [](auto*) {});
    co_return sse_reply(
        [sent, ended]() -> asio::awaitable<std::optional<SseEvent>> {
          if (!*sent) {
            *sent = true;
            co_return SseEvent().event("hello").data("first");
          }
          struct Mark {
            std::shared_ptr<std::atomic<bool>> flag;
            ~Mark() { flag->store(true); }
          } mark{ended};
          asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
          co_await forever.async_wait(asio::use_awaitable);
          co_return std::nullopt;
        },
        keep_alive);
  });
  return r;
}

TEST_F(Server, SseSendsKeepAlivesWhileQuietAndShutdownEndsTheStream) {
  std::atomic<bool> source_ended{false};
  serve(sse_app(source_ended, 20ms));
  auto c = client();
  auto head = c->open_stream("GET", "/events");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type").value_or(""), "text/event-stream");
  EXPECT_EQ(head.header("cache-control").value_or(""), "no-cache");
  EXPECT_EQ(head.header("transfer-encoding").value_or(""), "chunked");
  EXPECT_EQ(c->read_sse_block().value_or(""), "event: hello\ndata: first\n\n");
  EXPECT_EQ(c->read_sse_block().value_or(""), ":\n\n");
  EXPECT_EQ(c->read_sse_block().value_or(""), ":\n\n");

  auto idle = client();
  EXPECT_EQ(idle->get("/nothing").status, 404);

  // The start-up task waits for the drain as a coroutine.
  std::atomic<bool> awaited{false};
  asio::co_spawn(
      runtime_.context(1),
      [this, &awaited]() -> asio::awaitable<void> {
        co_await server_->async_wait();
        awaited = true;
      },
      asio::detached);

  server_->shutdown();
  // The open stream ends properly (last chunk), the idle connection closes,
  // and the server drains although the stream's source never ended itself.
  while (auto block = c->read_sse_block()) EXPECT_EQ(*block, ":\n\n");
  EXPECT_TRUE(c->stream_ended_cleanly());
  EXPECT_TRUE(c->wait_closed());
  EXPECT_TRUE(idle->wait_closed());
  server_->wait();
  EXPECT_TRUE(server_->drained());
  EXPECT_TRUE(source_ended.load());
  wait_until_set(awaited);
}

TEST_F(Server, AClientLeavingAQuietStreamEndsIt) {
  std::atomic<bool> source_ended{false};
  serve(sse_app(source_ended, std::chrono::hours(1)));
  {
    auto c = client();
    c->open_stream("GET", "/events");
    EXPECT_EQ(c->read_sse_block().value_or(""), "event: hello\ndata: first\n\n");
  }  // closes the socket
  // Without keep-alives, only watching the socket can notice this.
  wait_until_set(source_ended);
  EXPECT_TRUE(ombrel::test::wait_until([&] { return server_->connection_count() == 0; }))
      << "the connection was not closed";
}

// A handler that waits until it is cancelled, and says so.
struct HeldHandler {
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> release{false};

  Handler handler() {
    return [this](Request&) -> asio::awaitable<Reply> {
      started = true;
      try {
        while (!release.load()) co_await pause_for(1ms);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) cancelled = true;
        throw;
      }
      co_return text_reply(200, "held");
    };
  }
};

// A plain socket on the server's port with `request` sent on it.
int send_on_new_socket(std::uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  return fd;
}

// A client that closes its connection, or resets it, while its request is
// being answered has given up on the answer: the handler is cancelled.
TEST_F(Server, AClientLeavingWhileItsRequestRunsCancelsTheHandler) {
  HeldHandler held;
  Router r;
  r.get("/held", held.handler());
  serve(std::move(r));
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    held.started = false;
    held.cancelled = false;
    int fd = send_on_new_socket(server_->port(), "GET /held HTTP/1.1\r\nhost: x\r\n\r\n");
    wait_until_set(held.started);
    if (reset) {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
    wait_until_set(held.cancelled);
    EXPECT_TRUE(ombrel::test::wait_until([&] { return server_->connection_count() == 0; }));
  }
}

// Requests sent while a handler runs are kept for after it, whatever the
// watch on the socket reads meanwhile.
TEST_F(Server, RequestsPipelinedWhileAHandlerRunsAreAnswered) {
  HeldHandler held;
  Router r = basic_app();
  r.get("/held", held.handler());
  serve(std::move(r));
  auto c = client();
  c->send_raw(c->format_request("GET", "/held", {}, ""));
  wait_until_set(held.started);
  c->send_raw(c->format_request("POST", "/echo", {}, "second") + c->format_request("GET", "/hello?n=3", {}, ""));
  held.release = true;
  EXPECT_EQ(c->read_response().body, "held");
  EXPECT_EQ(c->read_response().body, "second");
  EXPECT_EQ(c->read_response().body, "hello n=3");
  EXPECT_FALSE(held.cancelled.load());
}

// At shut-down, requests that did not finish are cancelled on demand and
// answered 503.
TEST_F(Server, CancellingRequestsAtShutdownAnswersThem503) {
  HeldHandler held;
  Router r;
  r.get("/held", held.handler());
  serve(std::move(r));
  auto c = client();
  c->send_raw(c->format_request("GET", "/held", {}, ""));
  wait_until_set(held.started);
  server_->shutdown();
  EXPECT_FALSE(server_->wait_for(0ms));
  server_->cancel_requests();
  auto reply = c->read_response();
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(held.cancelled.load());
  EXPECT_TRUE(server_->wait_for(std::chrono::minutes(1)));
}

// What the kernel holds of the loopback connection from `client_port` to
// `server_port`: the server's send queue and the client's receive queue.
std::size_t kernel_queued(std::uint16_t server_port, std::uint16_t client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  std::size_t total = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    const auto colon = queues.find(':');
    if (port_of(local) == server_port && port_of(remote) == client_port) {
      total += std::stoul(queues.substr(0, colon), nullptr, 16);  // tx_queue
    } else if (port_of(local) == client_port && port_of(remote) == server_port) {
      total += std::stoul(queues.substr(colon + 1), nullptr, 16);  // rx_queue
    }
  }
  return total;
}

// A client that reads a big stream slowly: what the server pulled from the
// stream's source and has not handed to the kernel stays within the stream
// queue's bound (128 KiB, with the batch being written as much again, each
// up to a piece over), whatever the size of the pieces.
TEST_F(Server, AStreamHeldUpByItsClientKeepsItsQueueWithinItsByteBound) {
  constexpr std::size_t kPiece = 98'000;
  constexpr std::size_t kPieces = 120;
  constexpr std::size_t kClientRead = 16 * 1024;
  // One client read may be out of the kernel and not yet counted as read.
  constexpr std::size_t kBound = 2 * (128 * 1024 + kPiece) + kClientRead;
  struct Flow {
    std::atomic<std::size_t> produced{0};
    std::atomic<std::size_t> client_read{0};
    std::atomic<std::uint16_t> client_port{0};
    std::atomic<std::uint16_t> server_port{0};
    std::atomic<std::size_t> most_held{0};
  };
  auto flow = std::make_shared<Flow>();
  Router r;
  r.get("/flood", [flow](Request&) -> asio::awaitable<Reply> {
    Reply reply(200);
    StreamBody body;
    body.length = kPiece * kPieces;
    body.next = [flow]() -> asio::awaitable<std::optional<std::string>> {
      const std::size_t produced = flow->produced.load();
      if (produced == kPiece * kPieces) co_return std::nullopt;
      // The kernel first: a byte the client takes meanwhile is then counted
      // twice rather than not at all.
      const std::size_t in_kernel = kernel_queued(flow->server_port.load(), flow->client_port.load());
      const std::size_t elsewhere = in_kernel + flow->client_read.load();
      const std::size_t held = produced > elsewhere ? produced - elsewhere : 0;
      if (held > flow->most_held.load()) flow->most_held = held;
      flow->produced += kPiece;
      co_return std::string(kPiece, 'x');
    };
    reply.body = std::move(body);
    co_return reply;
  });
  serve(std::move(r));
  const std::uint16_t server_port = server_->port();
  flow->server_port = server_port;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in local{};
  socklen_t local_size = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size);
  flow->client_port = ntohs(local.sin_port);
  const std::string request = "GET /flood HTTP/1.1\r\nhost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  std::string head;
  std::vector<char> buffer(kClientRead);
  std::size_t body = 0;
  while (body < kPiece * kPieces) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    ASSERT_GT(n, 0) << "the stream ended after " << body << " bytes";
    std::size_t taken = static_cast<std::size_t>(n);
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(buffer.data(), taken);
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      taken = head.size() - (end + 4);
      head.resize(end + 4);
    }
    body += taken;
    flow->client_read = body;
    // Slower than the source, so that the server's side stays full.
    std::this_thread::sleep_for(1ms);
  }
  ::close(fd);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_LE(flow->most_held.load(), kBound) << "bytes pulled from the source and held by the server";
}

TEST_F(Server, ShutdownLetsARequestInFlightFinish) {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  Router r;
  r.get("/slow", [&](Request&) -> asio::awaitable<Reply> {
    started = true;
    while (!release.load()) co_await pause_for(1ms);
    co_return text_reply(200, "finished");
  });
  serve(std::move(r));
  auto c = client();
  c->send_raw(c->format_request("GET", "/slow", {}, ""));
  wait_until_set(started);
  server_->shutdown();
  // No new connections once the listener is closed.
  HttpClient late("127.0.0.1", server_->port());
  EXPECT_ANY_THROW(late.get("/slow"));
  EXPECT_FALSE(server_->drained());
  release = true;
  auto reply = c->read_response();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "finished");
  EXPECT_EQ(reply.header("connection").value_or(""), "close");
  server_->wait();
}

Router websocket_app() {
  Router r;
  r.get("/ws", [](Request& request) -> asio::awaitable<Reply> {
    Reply reply = websocket_upgrade(request, [](WebSocket& ws) -> asio::awaitable<void> {
      while (auto message = co_await ws.read()) {
        if (message->binary) {
          co_await ws.write_binary(message->data);
        } else {
          co_await ws.write_text(ombrel::redaction::redact_stream_text("echo:" + message->data));
        }
      }
    });
    reply.headers.set("x-layer", "seen");
    co_return reply;
  });
  return r;
}

struct RawWsClient {
  asio::io_context io;
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws{io};
  boost::beast::websocket::response_type handshake_reply;

  explicit RawWsClient(std::uint16_t port) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    ws.next_layer().connect(ep);
    ws.handshake(handshake_reply, "127.0.0.1", "/ws");
  }
  std::string read() {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    return boost::beast::buffers_to_string(buffer.data());
  }
};

TEST_F(Server, WebSocketEcho) {
  serve(websocket_app());
  RawWsClient client(server_->port());
  EXPECT_EQ(client.handshake_reply.result_int(), 101);
  EXPECT_EQ(client.handshake_reply["x-layer"], "seen");
  client.ws.text(true);
  client.ws.write(asio::buffer(std::string("hi")));
  EXPECT_EQ(client.read(), "echo:hi");
  // Text frames leave through the redaction module.
  client.ws.write(asio::buffer(std::string("Authorization: Bearer sk-planted-secret-1234567890")));
  const std::string echoed = client.read();
  EXPECT_EQ(echoed.find("sk-planted-secret"), std::string::npos) << echoed;
  EXPECT_TRUE(echoed.starts_with("echo:")) << echoed;
  client.ws.binary(true);
  client.ws.write(asio::buffer(std::string("\x01\x02", 2)));
  EXPECT_EQ(client.read(), std::string("\x01\x02", 2));
  EXPECT_FALSE(client.ws.got_text());
  client.ws.close(boost::beast::websocket::close_code::normal);

  // The same route without an upgrade is a plain 400.
  auto c = this->client();
  EXPECT_EQ(c->get("/ws").status, 400);
}

TEST_F(Server, ShutdownClosesAnOpenWebSocketWithGoingAway) {
  serve(websocket_app());
  RawWsClient client(server_->port());
  client.ws.write(asio::buffer(std::string("before")));
  EXPECT_EQ(client.read(), "echo:before");
  server_->shutdown();
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  client.ws.read(buffer, ec);
  EXPECT_EQ(ec, boost::beast::websocket::error::closed);
  EXPECT_EQ(client.ws.reason().code, boost::beast::websocket::close_code::going_away);
  server_->wait();
}

TEST(ServerListen, ReportsAPortInUse) {
  core::Runtime runtime(1);
  http::Server first(runtime, ombrel::core::real_clock(), Router{});
  ASSERT_TRUE(first.listen("127.0.0.1", 0).has_value());
  http::Server second(runtime, ombrel::core::real_clock(), Router{});
  auto again = second.listen("127.0.0.1", first.port());
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message.find("in use"), std::string::npos) << again.error().message;
}

}  // namespace
}  // namespace ombrel::http

namespace ombrel::http {
namespace {

TEST_F(Server, HostIsRequiredOnHttp11) {
  serve(basic_app());
  const char* refused[] = {
      "GET /hello HTTP/1.1\r\n\r\n",
      "GET /hello HTTP/1.1\r\nhost: a\r\nhost: b\r\n\r\n",
  };
  for (const char* raw : refused) {
    SCOPED_TRACE(raw);
    auto c = client();
    c->send_raw(raw);
    EXPECT_EQ(c->read_response().status, 400);
    EXPECT_TRUE(c->wait_closed());
  }
  auto old = client();
  old->send_raw("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old->read_response().status, 200) << "HTTP/1.0 names no host";
}

TEST_F(Server, HeadsHaveATotalDeadlineOnceTheyBegin) {
  ServerOptions options;
  options.idle_timeout = 5s;
  options.head_timeout = 200ms;
  serve(basic_app(), options);
  auto start = std::chrono::steady_clock::now();
  auto trickler = client();
  trickler->send_raw("GET /hello HTTP/1.1\r\nhost: x\r\n");
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(50ms);
    try {
      trickler->send_raw("x");
    } catch (const std::exception&) {
      break;
    }
  }
  EXPECT_TRUE(trickler->wait_closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "bytes trickling in renewed the deadline";
  // A connection that has not begun a request waits for the idle timeout.
  auto quiet = client();
  quiet->connect();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(quiet->get("/hello").status, 200);
}

TEST_F(Server, BodiesWaitForTheRouteLayersAndShareOneBudget) {
  ServerOptions options;
  options.body_budget = 100 * 1024;
  std::atomic<int> ran{0};
  Router app = basic_app();
  Router guarded;
  guarded.post("/guarded", [&ran](Request& req) -> asio::awaitable<Reply> {
    ++ran;
    co_return text_reply(200, std::to_string(req.body.size()));
  });
  guarded.route_layer([](Request& req, Next next) -> asio::awaitable<Reply> {
    if (!req.headers.contains("x-key")) co_return text_reply(401, "no");
    co_return co_await next(req);
  });
  app.merge(std::move(guarded));
  serve(std::move(app), options);

  // Refused from the head: the body is never waited for, and the
  // connection closes since the rest of it is still on its way.
  auto refused = client();
  refused->send_raw("POST /guarded HTTP/1.1\r\nhost: x\r\ncontent-length: 1000000\r\n\r\nabc");
  EXPECT_EQ(refused->read_response().status, 401);
  EXPECT_TRUE(refused->wait_closed());
  auto lost = client();
  lost->send_raw("POST /nowhere HTTP/1.1\r\nhost: x\r\ncontent-length: 1000000\r\n\r\nabc");
  EXPECT_EQ(lost->read_response().status, 404);
  EXPECT_TRUE(lost->wait_closed());
  EXPECT_EQ(ran.load(), 0);
  auto admitted = client();
  EXPECT_EQ(admitted->post("/guarded", "12345", {{"x-key", "1"}}).body, "5");

  // One body holds most of the budget while it arrives; another that does
  // not fit beside it is answered 503.
  asio::io_context io;
  asio::ip::tcp::socket first(io);
  first.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  asio::write(first, asio::buffer(std::string(
                         "POST /echo HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 80000\r\n\r\n")));
  // The go-ahead comes once the body has its share of the budget.
  std::string seen;
  asio::read_until(first, asio::dynamic_buffer(seen), "\r\n\r\n");
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 100 Continue")) << seen;
  seen.clear();
  asio::write(first, asio::buffer(std::string(1000, 'a')));
  auto second = client();
  second->send_raw("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 80000\r\n\r\n");
  EXPECT_EQ(second->read_response().status, 503);
  asio::write(first, asio::buffer(std::string(79000, 'a')));
  asio::read_until(first, asio::dynamic_buffer(seen), "\r\n\r\n");
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200")) << seen.substr(0, 40);
  // Given back once answered (right after the reply is written).
  int status = 0;
  for (int attempt = 0; attempt < 40 && status != 200; ++attempt) {
    std::this_thread::sleep_for(50ms);
    status = client()->post("/echo", std::string(80000, 'b')).status;
  }
  EXPECT_EQ(status, 200);
}

TEST_F(Server, BodiesMustKeepUpAMinimumRate) {
  ServerOptions options;
  options.body_timeout = 5s;
  options.body_grace = 200ms;
  options.body_min_rate = 1000;
  serve(basic_app(), options);
  auto start = std::chrono::steady_clock::now();
  auto slow = client();
  slow->send_raw("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 100000\r\n\r\n");
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    try {
      slow->send_raw("aa");
    } catch (const std::exception&) {
      break;
    }
  }
  EXPECT_TRUE(slow->wait_closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a crawling body held its connection";
  // A body that keeps up is read whole.
  EXPECT_EQ(client()->post("/echo", std::string(100000, 'c')).body.size(), 100000u);
}

TEST_F(Server, ALayerThatStopsWaitingForABodyStillAnswers) {
  Router app = basic_app();
  Router bounded;
  bounded.post("/bounded", [](Request& req) -> asio::awaitable<Reply> {
    co_return text_reply(200, std::to_string(req.body.size()));
  });
  // A layer with a window of its own for the body.
  bounded.route_layer([](Request& req, Next next) -> asio::awaitable<Reply> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer window(co_await asio::this_coro::executor, 100ms);
    auto raced = co_await (req.load_body() || window.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return text_reply(413, "too slow");
    co_return co_await next(req);
  });
  app.merge(std::move(bounded));
  serve(std::move(app));
  // The body never arrives whole: the window ends the wait, the layer's
  // answer is written, and the connection ends after it.
  auto slow = client();
  slow->send_raw("POST /bounded HTTP/1.1\r\nhost: x\r\ncontent-length: 1000\r\n\r\nabc");
  auto answer = slow->read_response();
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, "too slow");
  EXPECT_TRUE(slow->wait_closed());
  EXPECT_EQ(client()->post("/bounded", "12345").body, "5");
}

TEST_F(Server, ConnectionsPerAddressAreCapped) {
  ServerOptions options;
  options.max_connections_per_address = 3;
  serve(basic_app(), options);
  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(client());
    EXPECT_EQ(held.back()->get("/hello").status, 200);
  }
  auto over = client();
  over->connect();
  EXPECT_TRUE(over->wait_closed()) << "a fourth connection from the same address was kept";
  held.pop_back();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client()->get("/hello").status, 200);
}

}  // namespace
}  // namespace ombrel::http
