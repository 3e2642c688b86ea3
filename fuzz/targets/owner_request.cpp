// The owner socket's reading of a client's request: the length-prefixed
// frame off the socket (read_wire_request), then the envelope's check
// against the challenge this connection sent (check_wire_request). An input
// that starts with "{" is a frame body, its length prefix added here; any
// other input goes to the socket as it is. Beyond "no crash" it checks that
// - a refusal carries its fixed text;
// - a request that reads writes back (as the client encodes it) as the same
//   request;
// - no request passes the check without the key: the input cannot carry a
//   MAC made with it, so every one is refused, while the same request
//   signed with the key for this challenge passes.

#include <sys/socket.h>

#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include "brokers/protocol.hpp"
#include "core/time/clock.hpp"
#include "core/text/base64_append.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "records/broker.hpp"
#include "support/async.hpp"

namespace {

using namespace ombrel;

constexpr std::string_view kKey = "fuzz-transport-key-0123456789abcdef";
constexpr std::string_view kChallenge = R"({"nonce":"AAAA","timestamp":1700000000})";

std::string framed(std::string_view input) {
  if (!input.starts_with('{')) return std::string(input);
  const auto n = static_cast<std::uint32_t>(input.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(input);
  return out;
}

core::Result<records::WireRequest> read_request(const std::string& bytes, core::Clock& clock) {
  boost::asio::io_context io;
  brokers::BrokerSocket owner(io), client(io);
  boost::asio::local::connect_pair(owner, client);
  // What does not fit the socket's buffer is left out: the reader then sees
  // the stream end early, as it would from a client gone.
  client.non_blocking(true);
  boost::system::error_code ec;
  client.write_some(boost::asio::buffer(bytes), ec);
  client.shutdown(brokers::BrokerSocket::shutdown_send, ec);
  return test::run_sync(io, brokers::read_wire_request(owner, clock, std::nullopt));
}

// A prefix that announces far more than follows only makes the reader fill
// a large buffer before the stream ends: slow, and nothing else to learn.
bool announces_far_more(const std::string& bytes) {
  if (bytes.size() < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  return len <= brokers::kWireRequestMaxBytes && len > bytes.size() + 65536;
}

}  // namespace

OMBREL_FUZZ_TARGET {
  static core::ManualClock clock;
  const std::string bytes = framed(fuzz::as_text(data, size));
  if (announces_far_more(bytes)) return 0;
  const auto request = read_request(bytes, clock);
  if (!request) {
    FUZZ_CHECK(request.error().message == "invalid frame");
    return 0;
  }

  const std::string written = brokers::encode_wire_request(*request);
  const auto again = json::from_text<records::WireRequest>(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(brokers::encode_wire_request(*again) == written);

  const auto checked = brokers::check_wire_request(*request, kKey, kChallenge, clock);
  FUZZ_CHECK(!checked.has_value());
  FUZZ_CHECK(checked.error().message == "invalid envelope");

  std::string body;
  if (!core::base64_decode_append(body, request->body_base64)) return 0;
  const records::WireRequestParts parts{request->identity, request->principal, request->capability,
                                        request->method,   request->path,      body};
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  const auto signed_request = records::build_wire_request(kKey, kChallenge, parts, now);
  const auto passed = brokers::check_wire_request(signed_request, kKey, kChallenge, clock);
  FUZZ_CHECK(passed.has_value());
  return 0;
}
