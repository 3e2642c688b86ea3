#include "core/diag.hpp"
#include "http/server/server_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrel::http::detail {

namespace asio = boost::asio;

asio::awaitable<void> pump_stream_body(StreamBody& body, std::deque<std::string>& queue, asio::steady_timer& space,
                                       const bool& stop, const std::function<void()>& wake,
                                       std::size_t* queued_bytes) {
  try {
    while (!stop) {
      std::optional<std::string> piece = co_await body.next();
      if (!piece || stop) break;
      if (piece->empty()) continue;
      if (queued_bytes) *queued_bytes += piece->size();
      queue.push_back(std::move(*piece));
      wake();
      while ((queue.size() >= kStreamQueueLimit || (queued_bytes && *queued_bytes >= kStreamQueueBytes)) && !stop) {
        space.expires_at(asio::steady_timer::time_point::max());
        co_await space.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) {
      core::DiagLine("http").text("response stream failed").kv("error", e.what()).emit();
    }
  } catch (const std::exception& e) {
    core::DiagLine("http").text("response stream failed").kv("error", e.what()).emit();
  }
}

}  // namespace ombrel::http::detail
