#include "skills/bounded_child.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "core/deadline_race.hpp"
#include "core/text.hpp"
#include "redaction/registry.hpp"

namespace ombrel::skills {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kReadChunk = 8192;

// Ends both reads at once: the first stream to fail takes the other down.
struct StreamFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads `fd` to its end into `out`, refusing a chunk that would take it past
// `limit`.
asio::awaitable<void> read_capped(core::process::UniqueFd fd, std::string& out, std::size_t limit) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  std::array<char, kReadChunk> buffer;
  while (true) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      if (n > limit || out.size() > limit - n) throw StreamFailure("child output limit");
      out.append(buffer.data(), n);
    }
    if (ec == asio::error::eof) co_return;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) throw StreamFailure(ec.message());
  }
}

http::ApiError unavailable() { return http::ApiError{502, std::string(kBoundedChildUnavailable)}; }

// Feeds the redaction counters with what the child printed; the redacted
// text itself is not kept.
void count_redactions(const ChildOutput& output) {
  for (const std::string* bytes : {&output.stdout_bytes, &output.stderr_bytes}) {
    (void)redaction::redact_text(core::utf8_lossy(*bytes), redaction::PathPolicy::None, true);
  }
}

}  // namespace

asio::awaitable<std::expected<ChildOutput, http::ApiError>> run_bounded_child(core::process::Command command,
                                                                                core::Clock::Duration timeout,
                                                                                std::size_t max_output_bytes,
                                                                                core::Clock& clock) {
  command.stdout_mode = core::process::OutputMode::kPipe;
  command.stderr_mode = core::process::OutputMode::kPipe;
  command.own_process_group = true;
  auto spawned = core::process::spawn(command);
  if (!spawned) co_return std::unexpected(unavailable());
  // Dropped unreaped on every path but success, it takes its group down.
  core::process::Child child = std::move(*spawned);
  if (!child.stdout_pipe || !child.stderr_pipe) co_return std::unexpected(unavailable());
  const core::Clock::MonoTime deadline = clock.mono_now() + timeout;

  ChildOutput output;
  // Fails as a value, not by throwing: the race with the deadline below
  // only ends early on a completion that did not throw.
  auto collect = [&]() -> asio::awaitable<std::optional<std::int32_t>> {
    try {
      co_await (read_capped(std::move(child.stdout_pipe), output.stdout_bytes, max_output_bytes) &&
                read_capped(std::move(child.stderr_pipe), output.stderr_bytes, max_output_bytes));
      const core::process::ExitStatus status = co_await child.wait();
      co_return status.raw;
    } catch (const std::exception&) {
      // The output limit, a read or wait failure, or the other stream's
      // read stopped because of one of them.
      co_return std::nullopt;
    }
  };
  auto outcome = co_await core::before_deadline(collect(), clock, deadline);
  if (!outcome) co_return std::unexpected(http::ApiError{504, std::string(kBoundedChildTimedOut)});
  if (!*outcome) co_return std::unexpected(unavailable());
  output.status = **outcome;
  count_redactions(output);
  co_return output;
}

}  // namespace ombrel::skills
