#include "http/websocket/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace ombrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  std::string frac = std::to_string(ms % 1000);
  frac.insert(0, 3 - frac.size(), '0');
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

}  // namespace

class WsClient::Impl : public std::enable_shared_from_this<WsClient::Impl> {
 public:
  explicit Impl(const asio::any_io_executor& ex) : ws(ex) {}

  // Runs on the socket's executor.
  void abort_socket() {
    open = false;
    beast::error_code ignored;
    auto& sock = ws.next_layer();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    }
  }

  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
  std::atomic<bool> open{false};
  std::optional<std::uint16_t> peer_code;
};

asio::awaitable<core::Result<WsClient>> WsClient::connect(std::string address, std::uint16_t port,
                                                          std::string target, WsClientOptions options) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec || !ip.is_loopback()) {
    co_return core::fail("not a loopback address: " + address, core::ErrorCode::invalid_input);
  }
  const auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(executor);
  impl->ws.read_message_max(options.max_message);
  impl->ws.auto_fragment(false);

  // One deadline for the connect and the upgrade together. The flags are
  // shared with the timer's handler, which may already be queued when the
  // handshake completes.
  struct Watch {
    bool expired = false;
    bool done = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(executor);
  timer.expires_after(options.handshake_timeout);
  timer.async_wait([impl, watch](const boost::system::error_code& e) {
    if (e || watch->done) return;
    watch->expired = true;
    impl->abort_socket();
  });
  auto finish = [&](boost::system::error_code failure) -> core::Result<WsClient> {
    watch->done = true;
    timer.cancel();
    if (watch->expired) {
      return core::fail("timed out after " + seconds_text(options.handshake_timeout), core::ErrorCode::timeout);
    }
    if (failure) {
      impl->abort_socket();
      return core::fail(failure.message(), core::ErrorCode::unavailable, failure.value());
    }
    impl->open = true;
    return WsClient(impl);
  };

  auto [connect_ec] = co_await impl->ws.next_layer().async_connect(tcp::endpoint(ip, port), kUse);
  if (connect_ec || watch->expired) co_return finish(connect_ec);
  impl->ws.next_layer().set_option(tcp::no_delay(true), ec);
  const std::string host = (ip.is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(port);
  auto [handshake_ec] = co_await impl->ws.async_handshake(host, target, kUse);
  co_return finish(handshake_ec);
}

asio::awaitable<std::optional<WsClient::Message>> WsClient::read() {
  auto impl = impl_;
  if (!impl->open) co_return std::nullopt;
  auto [ec, n] = co_await impl->ws.async_read(impl->buffer, kUse);
  if (ec) {
    if (ec == websocket::error::closed) impl->peer_code = static_cast<std::uint16_t>(impl->ws.reason().code);
    // Whatever failed (an oversized message included), the connection ends.
    impl->abort_socket();
    co_return std::nullopt;
  }
  Message message{beast::buffers_to_string(impl->buffer.data()), !impl->ws.got_text()};
  impl->buffer.consume(impl->buffer.size());
  co_return message;
}

asio::awaitable<bool> WsClient::write_text(std::string data) {
  auto impl = impl_;
  if (!impl->open) co_return false;
  impl->ws.text(true);
  auto [ec, n] = co_await impl->ws.async_write(asio::buffer(data), kUse);
  if (ec) {
    impl->abort_socket();
    co_return false;
  }
  co_return true;
}

void WsClient::hold_frames(bool hold) {
  auto& sock = impl_->ws.next_layer();
  if (!sock.is_open()) return;
  const int value = hold ? 1 : 0;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void WsClient::close() {
  impl_->open = false;
  asio::post(impl_->ws.get_executor(), [impl = impl_] { impl->abort_socket(); });
}

WsClient::Weak WsClient::weak() const {
  Weak w;
  w.impl_ = impl_;
  return w;
}

void WsClient::Weak::close() const {
  if (auto impl = impl_.lock()) WsClient(std::move(impl)).close();
}

bool WsClient::is_open() const { return impl_->open; }

std::optional<std::uint16_t> WsClient::peer_close_code() const { return impl_->peer_code; }

}  // namespace ombrel::http
