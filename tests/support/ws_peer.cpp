#include "support/ws_peer.hpp"

#include "core/async/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

namespace ombrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

struct SendText {
  std::string text;
  bool binary = false;
};
struct SendPing {};
struct SendClose {
  std::uint16_t code = 1000;
};
struct Drop {};
using Op = std::variant<SendText, SendPing, SendClose, Drop>;

struct Connection {
  explicit Connection(tcp::socket s) : ws(std::move(s)), ops(1 << 20) {}
  websocket::stream<tcp::socket> ws;
  core::Channel<Op> ops;
  bool ended = false;
};

}  // namespace

struct WsPeer::State {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> texts;
  int accepted = 0;
  std::string target;
  std::shared_ptr<Connection> newest;
  std::vector<std::shared_ptr<Connection>> all;

  void notify() {
    std::lock_guard lock(mutex);
    changed.notify_all();
  }

  asio::awaitable<void> writer(std::shared_ptr<Connection> c) {
    for (;;) {
      auto op = co_await c->ops.receive();
      if (!op) co_return;
      if (auto* t = std::get_if<SendText>(&*op)) {
        c->ws.text(!t->binary);
        auto [ec, n] = co_await c->ws.async_write(asio::buffer(t->text), kUse);
        if (ec) co_return;
      } else if (std::holds_alternative<SendPing>(*op)) {
        auto [ec] = co_await c->ws.async_ping({}, kUse);
        if (ec) co_return;
      } else if (auto* cl = std::get_if<SendClose>(&*op)) {
        co_await c->ws.async_close(websocket::close_reason(cl->code), kUse);
        co_return;
      } else {
        beast::error_code ignored;
        c->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        c->ws.next_layer().close(ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    auto [rec, rn] = co_await beast::http::async_read(socket, buffer, request, kUse);
    if (rec) co_return;
    if (options.never_answer) {
      // Hold the socket until the client gives up.
      char byte;
      co_await socket.async_read_some(asio::buffer(&byte, 1), kUse);
      co_return;
    }
    if (options.refuse_status) {
      beast::http::response<beast::http::string_body> res{static_cast<beast::http::status>(*options.refuse_status),
                                                          11};
      res.set(beast::http::field::content_type, "application/json");
      res.body() = "{\"detail\":\"refused\"}";
      res.prepare_payload();
      co_await beast::http::async_write(socket, res, kUse);
      co_return;
    }
    // Frames go out as they are queued: the peer answers one at a time.
    beast::error_code nodelay_ignored;
    socket.set_option(tcp::no_delay(true), nodelay_ignored);
    auto c = std::make_shared<Connection>(std::move(socket));
    c->ws.read_message_max(64 * 1024 * 1024);
    auto [aec] = co_await c->ws.async_accept(request, kUse);
    if (aec) co_return;
    {
      std::lock_guard lock(mutex);
      ++accepted;
      target = std::string(request.target());
      newest = c;
      all.push_back(c);
      changed.notify_all();
    }
    asio::co_spawn(io, writer(c), asio::detached);
    beast::flat_buffer frames;
    for (;;) {
      auto [ec, n] = co_await c->ws.async_read(frames, kUse);
      if (ec) break;
      std::string text = beast::buffers_to_string(frames.data());
      frames.consume(frames.size());
      if (!c->ws.got_text()) continue;
      if (options.responder) {
        if (auto reply = options.responder(text)) {
          c->ops.try_send(Op(SendText{std::move(*reply), false}));
          continue;
        }
      }
      std::lock_guard lock(mutex);
      texts.push_back(std::move(text));
      changed.notify_all();
    }
    c->ops.close();
    std::lock_guard lock(mutex);
    c->ended = true;
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUse);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  void push(Op op) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mutex);
      c = newest;
    }
    if (!c) throw std::logic_error("WsPeer: no connection to send on");
    c->ops.try_send(std::move(op));
  }
};

WsPeer::WsPeer() : WsPeer(Options{}) {}

WsPeer::WsPeer(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

WsPeer::~WsPeer() {
  asio::post(state_->io, [s = state_.get()] {
    beast::error_code ignored;
    s->acceptor.close(ignored);
    for (auto& c : s->all) {
      c->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      c->ws.next_layer().close(ignored);
      c->ops.close();
    }
    s->io.stop();
  });
  state_->thread.join();
  state_->newest.reset();
  state_->all.clear();
}

std::uint16_t WsPeer::port() const { return state_->acceptor.local_endpoint().port(); }

bool WsPeer::wait_connections(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->accepted >= n; });
}

int WsPeer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::string WsPeer::target() const {
  std::lock_guard lock(state_->mutex);
  return state_->target;
}

std::optional<std::string> WsPeer::next_text(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, limit, [&] { return !state_->texts.empty(); })) return std::nullopt;
  std::string text = std::move(state_->texts.front());
  state_->texts.pop_front();
  return text;
}

std::optional<std::string> WsPeer::try_next_text() { return next_text(std::chrono::milliseconds(0)); }

void WsPeer::send_text(std::string text) { state_->push(SendText{std::move(text), false}); }
void WsPeer::send_binary(std::string data) { state_->push(SendText{std::move(data), true}); }
void WsPeer::send_ping() { state_->push(SendPing{}); }
void WsPeer::send_close(std::uint16_t code) { state_->push(SendClose{code}); }
void WsPeer::drop() { state_->push(Drop{}); }

bool WsPeer::wait_disconnected(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->newest && state_->newest->ended; });
}

}  // namespace ombrel::test
