#include "http/websocket/provider_ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/text/text.hpp"
#include "http/client/loopback.hpp"
#include "http/url/percent.hpp"
#include "http/client/tls_byte_stream.hpp"
#include "http/url/whatwg_url.hpp"

namespace ombrel::http {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxResponseHead = 16 * 1024;
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && core::trim(*value).empty()) return std::nullopt;
  return value;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A header value may not carry a line break or other control bytes.
bool is_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

std::string seconds_text(core::Clock::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

struct Endpoint {
  std::string host;  // without brackets, as resolved
  std::uint16_t port = 0;
  std::string authority;  // host[:port] as written in requests
};

Endpoint endpoint_of(const WhatwgUrl& url, std::uint16_t default_port_number) {
  Endpoint e;
  e.host = url.hostname();
  if (e.host.size() > 2 && e.host.front() == '[') e.host = e.host.substr(1, e.host.size() - 2);
  e.port = url.port.value_or(default_port_number);
  e.authority = url.hostname() + ":" + std::to_string(e.port);
  return e;
}

asio::awaitable<std::optional<core::Error>> connect_to(tcp::socket& socket, const Endpoint& target) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_ec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port), kUse);
  if (resolve_ec) co_return core::Error("could not resolve " + target.host + ": " + resolve_ec.message(), core::ErrorCode::unavailable);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, results, kUse);
  if (connect_ec) {
    co_return core::Error("could not connect to " + target.authority + ": " + connect_ec.message(),
                          core::ErrorCode::unavailable, connect_ec.value());
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::nullopt;
}

asio::awaitable<std::optional<core::Error>> write_all(WsByteStream& stream, std::string_view data) {
  while (!data.empty()) {
    error_code ec;
    const asio::const_buffer buffer(data.data(), data.size());
    const std::size_t n = stream.write_now(std::span<const asio::const_buffer>(&buffer, 1), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (auto wait_ec = co_await stream.wait_writable()) co_return core::Error("write failed: " + wait_ec.message(), core::ErrorCode::io);
      continue;
    }
    if (ec) co_return core::Error("write failed: " + ec.message(), core::ErrorCode::io, ec.value());
    data.remove_prefix(n);
  }
  co_return std::nullopt;
}

struct ResponseHead {
  std::string head;  // up to and including the blank line
  std::string rest;  // bytes after it
};

asio::awaitable<core::Result<ResponseHead>> read_head(WsByteStream& stream) {
  std::string in;
  std::array<char, 4096> chunk;
  while (true) {
    const auto end = in.find("\r\n\r\n");
    if (end != std::string::npos) co_return ResponseHead{in.substr(0, end + 4), in.substr(end + 4)};
    if (in.size() > kMaxResponseHead) co_return core::fail("response head too long", core::ErrorCode::invalid_input);
    error_code ec;
    const std::size_t n = stream.read_now(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (auto wait_ec = co_await stream.wait_readable()) co_return core::fail("read failed: " + wait_ec.message(), core::ErrorCode::io);
      continue;
    }
    if (ec == asio::error::eof) co_return core::fail("the connection closed before the response", core::ErrorCode::unavailable);
    if (ec) co_return core::fail("read failed: " + ec.message(), core::ErrorCode::io, ec.value());
    in.append(chunk.data(), n);
  }
}

struct ParsedHead {
  int status = 0;
  // Lower-case names; values trimmed. A repeated header keeps its values
  // joined with ", ".
  std::map<std::string, std::string> headers;
};

std::optional<ParsedHead> parse_head(std::string_view head) {
  ParsedHead out;
  auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') return std::nullopt;
  auto code = status_line.substr(9, 3);
  if (std::from_chars(code.data(), code.data() + 3, out.status).ec != std::errc{}) return std::nullopt;
  head.remove_prefix(line_end + 2);
  while (!head.empty() && !head.starts_with("\r\n")) {
    line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(0, line_end);
    head.remove_prefix(line_end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string name = lower_ascii(line.substr(0, colon));
    std::string value(core::trim(line.substr(colon + 1)));
    auto [it, inserted] = out.headers.emplace(std::move(name), value);
    if (!inserted) it->second += ", " + value;
  }
  return out;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (lower_ascii(core::trim(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string accept_for(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  return core::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

struct Proxy {
  Endpoint endpoint;
  std::optional<std::string> authorization;
};

core::Result<std::optional<Proxy>> proxy_for(const std::optional<std::string>& setting, const ProxySettings& settings,
                                             const Endpoint& target) {
  if (!setting) return std::nullopt;
  if (settings.no_proxy && bypasses_proxy(*settings.no_proxy, target.host)) return std::nullopt;
  std::string text(core::trim(*setting));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = parse_whatwg_url(text);
  if (!url || !url->host || url->scheme != "http") {
    return core::fail("the proxy setting is not an http:// proxy", core::ErrorCode::invalid_input);
  }
  Proxy proxy;
  proxy.endpoint = endpoint_of(*url, 1080);
  if (url->has_credentials()) {
    auto user = percent_decode(url->username);
    auto password = percent_decode(url->password);
    proxy.authorization = "Basic " + core::base64_encode(user + ":" + password);
  }
  return proxy;
}

asio::awaitable<std::optional<core::Error>> open_tunnel(WsByteStream& stream, const Proxy& proxy,
                                                        const Endpoint& target, std::string& rest) {
  std::string request = "CONNECT " + target.authority + " HTTP/1.1\r\nHost: " + target.authority + "\r\n";
  if (proxy.authorization) request += "Proxy-Authorization: " + *proxy.authorization + "\r\n";
  request += "\r\n";
  if (auto failed = co_await write_all(stream, request)) co_return failed;
  auto head = co_await read_head(stream);
  if (!head) co_return core::Error("proxy: " + head.error().message, head.error().code);
  auto parsed = parse_head(head->head);
  if (!parsed) co_return core::Error("proxy: malformed response", core::ErrorCode::unavailable);
  if (parsed->status < 200 || parsed->status > 299) {
    co_return core::Error("proxy refused the tunnel with status " + std::to_string(parsed->status),
                          core::ErrorCode::unavailable);
  }
  rest = std::move(head->rest);
  co_return std::nullopt;
}

}  // namespace

ProxySettings proxy_settings_from(const ProxyVariables& vars) {
  ProxySettings out;
  out.https_proxy = non_empty(vars.https_proxy_lower);
  if (!out.https_proxy) out.https_proxy = non_empty(vars.https_proxy_upper);
  out.no_proxy = non_empty(vars.no_proxy_lower);
  if (!out.no_proxy) out.no_proxy = non_empty(vars.no_proxy_upper);
  out.http_proxy = non_empty(vars.http_proxy_lower);
  return out;
}

bool bypasses_proxy(std::string_view no_proxy, std::string_view host) {
  const std::string name = lower_ascii(host);
  while (!no_proxy.empty()) {
    const auto comma = no_proxy.find(',');
    std::string entry = lower_ascii(core::trim(no_proxy.substr(0, comma)));
    no_proxy.remove_prefix(comma == std::string_view::npos ? no_proxy.size() : comma + 1);
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry.starts_with(".")) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (entry == "*" || entry == name) return true;
    if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

class ProviderWebSocket::Impl {
 public:
  explicit Impl(const asio::any_io_executor& executor) : socket(executor) {}
  tcp::socket socket;
  std::unique_ptr<WsByteStream> stream;
  std::unique_ptr<WsCodec> codec;
  std::optional<std::string> accepted_subprotocol;
};

ProviderWebSocket::ProviderWebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProviderWebSocket::ProviderWebSocket(ProviderWebSocket&&) noexcept = default;
ProviderWebSocket& ProviderWebSocket::operator=(ProviderWebSocket&&) noexcept = default;
ProviderWebSocket::~ProviderWebSocket() = default;

WsCodec& ProviderWebSocket::codec() { return *impl_->codec; }
const std::optional<std::string>& ProviderWebSocket::accepted_subprotocol() const { return impl_->accepted_subprotocol; }
void ProviderWebSocket::close() {
  if (impl_ && impl_->stream) impl_->stream->close();
}

namespace {

// The proxy a dial goes through: https_proxy for wss, http_proxy for plain
// ws to a host that is not loopback, none for plain ws to loopback.
core::Result<std::optional<Proxy>> dial_proxy(const ProxySettings& settings, const Endpoint& target, bool tls,
                                              bool loopback) {
  if (tls) return proxy_for(settings.https_proxy, settings, target);
  if (loopback) return std::nullopt;
  return proxy_for(settings.http_proxy, settings, target);
}

asio::awaitable<core::Result<ProviderWebSocket>> dial_steps(const ProviderWsOptions& options, core::Clock& clock,
                                                            int& refused_status) {
  auto url = parse_whatwg_url(options.url);
  if (!url || !url->host || (url->scheme != "wss" && url->scheme != "ws")) {
    co_return core::fail("not a ws or wss URL", core::ErrorCode::invalid_input);
  }
  const bool tls = url->scheme == "wss";
  const bool loopback = is_loopback_url_host(*url);
  if (!tls && !loopback && options.subprotocol) {
    co_return core::fail("plain ws is only for a loopback host", core::ErrorCode::invalid_input);
  }
  if (options.subprotocol && (options.subprotocol->empty() || !is_header_value(*options.subprotocol))) {
    co_return core::fail("the subprotocol is not a valid header value", core::ErrorCode::invalid_input);
  }
  const Endpoint target = endpoint_of(*url, tls ? 443 : 80);
  auto proxy = dial_proxy(options.proxy, target, tls, loopback);
  if (!proxy) co_return std::unexpected(std::move(proxy.error()));

  auto impl = std::make_unique<ProviderWebSocket::Impl>(co_await asio::this_coro::executor);
  if (auto failed = co_await connect_to(impl->socket, *proxy ? (*proxy)->endpoint : target)) {
    co_return std::unexpected(std::move(*failed));
  }
  std::string received;
  if (*proxy) {
    auto plain = ws_byte_stream(impl->socket);
    if (auto failed = co_await open_tunnel(*plain, **proxy, target, received)) co_return std::unexpected(std::move(*failed));
  }
  if (tls) {
    auto stream = co_await tls_client_handshake(impl->socket, TlsClientSettings{target.host, options.ca_file}, received);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    impl->stream = std::move(*stream);
  } else {
    impl->stream = ws_byte_stream(impl->socket);
  }

  std::string key = core::base64_encode(core::random_bytes(16));
  std::string request = "GET " + url->pathname() + url->search() + " HTTP/1.1\r\nHost: " + url->host_and_port() +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n";
  if (options.subprotocol) request += "Sec-WebSocket-Protocol: " + *options.subprotocol + "\r\n";
  request += "\r\n";
  if (auto failed = co_await write_all(*impl->stream, request)) co_return std::unexpected(std::move(*failed));
  auto head = co_await read_head(*impl->stream);
  if (!head) co_return std::unexpected(std::move(head.error()));
  auto parsed = parse_head(head->head);
  if (!parsed) co_return core::fail("malformed handshake response", core::ErrorCode::unavailable);
  if (parsed->status != 101) {
    refused_status = parsed->status;
    co_return core::fail("the handshake was answered with status " + std::to_string(parsed->status),
                         core::ErrorCode::unavailable);
  }
  const auto& h = parsed->headers;
  auto field = [&](const char* name) -> std::string_view {
    auto it = h.find(name);
    return it == h.end() ? std::string_view{} : std::string_view(it->second);
  };
  if (lower_ascii(field("upgrade")) != "websocket" || !has_token(field("connection"), "upgrade") ||
      field("sec-websocket-accept") != accept_for(key)) {
    co_return core::fail("the handshake response is not a WebSocket upgrade", core::ErrorCode::unavailable);
  }
  if (auto it = h.find("sec-websocket-protocol"); it != h.end()) {
    if (!options.subprotocol || it->second != *options.subprotocol) {
      co_return core::fail("the peer chose a subprotocol that was not offered", core::ErrorCode::unavailable);
    }
    impl->accepted_subprotocol = it->second;
  }
  impl->codec = std::make_unique<WsCodec>(*impl->stream, WsRole::client, options.limits, head->rest, clock);
  co_return ProviderWebSocket(std::move(impl));
}

}  // namespace

asio::awaitable<std::expected<ProviderWebSocket, ProviderWsDialFailure>> dial_provider_ws_detailed(
    ProviderWsOptions options, core::Clock& clock) {
  const auto deadline = clock.mono_now() + options.connect_timeout;
  int refused_status = 0;
  auto outcome = co_await (dial_steps(options, clock, refused_status) || clock.sleep_until(deadline));
  if (outcome.index() == 1) {
    co_return std::unexpected(ProviderWsDialFailure{
        core::Error("timed out after " + seconds_text(options.connect_timeout), core::ErrorCode::timeout), 0});
  }
  auto dialled = std::move(std::get<0>(outcome));
  if (!dialled) co_return std::unexpected(ProviderWsDialFailure{std::move(dialled.error()), refused_status});
  co_return std::move(*dialled);
}

asio::awaitable<core::Result<ProviderWebSocket>> dial_provider_ws(ProviderWsOptions options, core::Clock& clock) {
  auto dialled = co_await dial_provider_ws_detailed(std::move(options), clock);
  if (!dialled) co_return std::unexpected(std::move(dialled.error().error));
  co_return std::move(*dialled);
}

}  // namespace ombrel::http
