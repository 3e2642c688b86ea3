#include "calls/tools/voice_tool_socket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ombrel::calls {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Shuts the sending direction down on the way out, whatever the way.
struct SendShutdown {
  asio::posix::stream_descriptor& stream;
  ~SendShutdown() {
    if (stream.is_open()) ::shutdown(stream.native_handle(), SHUT_WR);
  }
};

// The reply line, or nothing when the reply is too long for the channel.
std::optional<std::string> reply_line(std::string text) {
  if (text.size() > voice::kVoiceToolReplyMax) return std::nullopt;
  text.push_back('\n');
  return text;
}

// The idle limit of the waits for bytes, kept by one sleeper beside the
// channel instead of a timer armed and cancelled around every read: a wait
// only moves the deadline on, and the sleeper follows it.
struct IdleWatch {
  core::Clock::MonoTime deadline{};
  bool reading = false;
};

// Waits for more bytes; false on the end of the stream or an error.
asio::awaitable<bool> fill(asio::posix::stream_descriptor& stream, VoiceToolLineReader& reader, core::Clock& clock,
                           core::Clock::Duration limit, IdleWatch& watch) {
  watch.deadline = clock.mono_now() + limit;
  watch.reading = true;
  const std::span<char> space = reader.space();
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(space.data(), space.size()),
                                                 asio::as_tuple(asio::use_awaitable));
  watch.reading = false;
  if (ec || n == 0) co_return false;
  reader.filled(n);
  co_return true;
}

// Completes once a wait for bytes has lasted the whole limit. Between waits
// (a request being handled) no limit runs; the next wait's deadline is at
// least a limit away, so sleeping that long never overshoots it.
asio::awaitable<void> watch_idle(core::Clock& clock, core::Clock::Duration limit, const IdleWatch& watch) {
  for (;;) {
    co_await clock.sleep_until(watch.reading ? watch.deadline : clock.mono_now() + limit);
    if (watch.reading && clock.mono_now() >= watch.deadline) co_return;
  }
}

// A reply that fits the socket's buffer goes out at once; only the rest, if
// any, waits for the peer under the write limit.
asio::awaitable<bool> write_line(asio::posix::stream_descriptor& stream, const std::string& line, core::Clock& clock,
                                 core::Clock::Duration limit) {
  boost::system::error_code ec;
  const std::size_t sent = stream.write_some(asio::buffer(line), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (sent == line.size()) co_return true;
  const auto rest = asio::buffer(line) + sent;
  auto put = co_await (asio::async_write(stream, rest, asio::as_tuple(asio::use_awaitable)) || clock.sleep_for(limit));
  if (put.index() != 0) co_return false;
  auto [write_ec, n] = std::get<0>(put);
  co_return !write_ec && n == rest.size();
}

}  // namespace

VoiceToolSocketOptions scaled_voice_tool_socket_options(double duration_scale) {
  VoiceToolSocketOptions options;
  if (!(duration_scale > 0 && duration_scale < 1)) return options;
  auto scale = [duration_scale](core::Clock::Duration d) {
    return std::chrono::duration_cast<core::Clock::Duration>(d * duration_scale);
  };
  options.idle_limit = scale(options.idle_limit);
  options.write_limit = scale(options.write_limit);
  return options;
}

namespace {

// Requests one at a time, each answered before the next is read, until the
// channel ends one of its ways; the idle limit is watch_idle's.
asio::awaitable<void> serve_lines(asio::posix::stream_descriptor& stream, voice::VoiceSession& session,
                                  const CallsRoom& room, const VoiceToolSocketOptions& options,
                                  IdleWatch& watch) {
  core::Clock& clock = *room.send.clock;
  auto reader = std::make_unique<VoiceToolLineReader>();
  std::string line;
  for (;;) {
    if (reader->empty() && !co_await fill(stream, *reader, clock, options.idle_limit, watch)) co_return;
    if (!reader->take(line)) co_return;
    if (line.back() != '\n') continue;
    auto action = voice::decode_voice_tool_request(line);
    if (!action) co_return;
    const auto text = reply_line(co_await voice_action_reply_text(room, session, std::move(*action)));
    if (!text || !co_await write_line(stream, *text, clock, options.write_limit)) co_return;
    line.clear();
  }
}

// serve_lines, ending normally on every way out (a stop's cancellation
// included), so that the idle watch beside it is let go of at once.
asio::awaitable<void> serve_until_done(asio::posix::stream_descriptor& stream, voice::VoiceSession& session,
                                       const CallsRoom& room, const VoiceToolSocketOptions& options,
                                       IdleWatch& watch) {
  try {
    co_await serve_lines(stream, session, room, options, watch);
  } catch (const std::exception&) {
  }
}

}  // namespace

asio::awaitable<void> serve_voice_tool_socket(core::UniqueFd fd, std::shared_ptr<voice::VoiceSession> session,
                                              CallsRoom room, VoiceToolSocketOptions options) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  SendShutdown shutdown_on_exit{stream};
  boost::system::error_code mode_ec;
  stream.non_blocking(true, mode_ec);
  if (mode_ec) co_return;
  IdleWatch watch;
  co_await (serve_until_done(stream, *session, room, options, watch) ||
            watch_idle(*room.send.clock, options.idle_limit, watch));
}

std::function<void()> spawn_voice_tool_server(const asio::any_io_executor& executor, core::UniqueFd stream,
                                              std::shared_ptr<voice::VoiceSession> session, CallsRoom room,
                                              VoiceToolSocketOptions options) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(executor, serve_voice_tool_socket(std::move(stream), std::move(session), std::move(room), options),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  return [executor, signal] {
    // The signal belongs to the task's executor.
    asio::post(executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
}

}  // namespace ombrel::calls
