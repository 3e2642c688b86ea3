#include "http/websocket/websocket.hpp"

#include "core/diag.hpp"
#include "http/server/server_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace ombrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
}

class WebSocket::Impl {
 public:
  explicit Impl(tcp::socket socket)
      : ws(std::move(socket)), turn(ws.get_executor(), asio::steady_timer::time_point::max()) {}

  // Writes (messages and the close frame) take turns.
  asio::awaitable<void> acquire_write() {
    while (writing) {
      turn.expires_at(asio::steady_timer::time_point::max());
      co_await turn.async_wait(kUse);
    }
    writing = true;
  }
  void release_write() {
    writing = false;
    turn.cancel();
  }

  asio::awaitable<bool> write(std::string data, bool binary) {
    if (!open || closing) co_return false;
    co_await acquire_write();
    if (!open || closing) {
      release_write();
      co_return false;
    }
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), kUse);
    release_write();
    if (ec) {
      open = false;
      co_return false;
    }
    if (stop_requested) co_await close(websocket::close_code::going_away, "server shutting down");
    co_return true;
  }

  asio::awaitable<void> close(std::uint16_t code, std::string reason) {
    if (!open || closing) co_return;
    co_await acquire_write();
    if (!open || closing) {
      release_write();
      co_return;
    }
    closing = true;
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    // Whatever the outcome, the socket is done with.
    co_await ws.async_close(why, kUse);
    release_write();
    open = false;
  }

  websocket::stream<tcp::socket> ws;
  beast::flat_buffer read_buffer;
  asio::steady_timer turn;
  bool open = false;
  bool writing = false;
  bool closing = false;
  bool stop_requested = false;
  std::optional<std::uint16_t> peer_code;
};

asio::awaitable<std::optional<WebSocket::Message>> WebSocket::read() {
  auto& impl = *impl_;
  if (!impl.open) co_return std::nullopt;
  auto [ec, n] = co_await impl.ws.async_read(impl.read_buffer, kUse);
  if (ec) {
    if (ec == websocket::error::closed) impl.peer_code = static_cast<std::uint16_t>(impl.ws.reason().code);
    impl.open = false;
    co_return std::nullopt;
  }
  Message message{beast::buffers_to_string(impl.read_buffer.data()), !impl.ws.got_text()};
  impl.read_buffer.consume(impl.read_buffer.size());
  co_return message;
}

asio::awaitable<bool> WebSocket::write_text(core::RedactedText data) {
  return impl_->write(std::move(data).take(), false);
}
asio::awaitable<bool> WebSocket::write_binary(std::string data) { return impl_->write(std::move(data), true); }
asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
  return impl_->close(code, std::move(reason));
}
bool WebSocket::is_open() const { return impl_->open && !impl_->closing; }
std::optional<std::uint16_t> WebSocket::peer_close_code() const { return impl_->peer_code; }

namespace detail {

void websocket_request_stop(const std::shared_ptr<WebSocket::Impl>& impl) {
  impl->stop_requested = true;
  // A write in progress closes when it is done (see Impl::write).
  if (!impl->open || impl->closing || impl->writing) return;
  asio::co_spawn(
      impl->ws.get_executor(),
      [impl]() -> asio::awaitable<void> { co_await impl->close(websocket::close_code::going_away, "server shutting down"); },
      asio::detached);
}

asio::awaitable<void> run_websocket(tcp::socket socket, beast::http::request<beast::http::string_body> request,
                                    Headers reply_headers, WebSocketSession session, WebSocketHook& hook) {
  auto impl = std::make_shared<WebSocket::Impl>(std::move(socket));
  impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  impl->ws.set_option(websocket::stream_base::decorator([headers = std::move(reply_headers)](websocket::response_type& res) {
    for (const auto& [name, value] : headers.entries()) {
      if (iequals(name, "connection") || iequals(name, "upgrade") || iequals(name, "content-length") ||
          iequals(name, "transfer-encoding") || iequals(name, "sec-websocket-accept")) {
        continue;
      }
      res.set(name, value);
    }
  }));
  auto [ec] = co_await impl->ws.async_accept(request, kUse);
  if (ec) co_return;
  impl->open = true;
  hook.impl = impl;
  if (hook.stop_requested) websocket_request_stop(impl);
  WebSocket socket_view(impl);
  try {
    co_await session(socket_view);
  } catch (const std::exception& e) {
    core::DiagLine("http").text("websocket session failed").kv("error", e.what()).emit();
  }
  if (socket_view.is_open()) co_await socket_view.close(websocket::close_code::normal, {});
  hook.impl.reset();
}

}  // namespace detail

}  // namespace ombrel::http
