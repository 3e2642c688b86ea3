#include "fleet/peers/peer_client.hpp"

#include <fmt/format.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "core/text/web_text.hpp"
#include "http/server/tls_settings.hpp"
#include "http/url/whatwg_url.hpp"

namespace ombrel::fleet {

namespace {

using records::PeerErrorKind;

records::PeerError oversized_reply() {
  return peer_error(PeerErrorKind::protocol_mismatch,
                    fmt::format("peer response exceeded {} bytes", kPeerReplyCap), false);
}

// The peer's own words for a refusal, when it gave them.
std::optional<std::string> peer_message(const std::optional<json::Value>& value) {
  if (!value) return std::nullopt;
  if (!value->is_object()) return std::nullopt;
  const auto error = value->find("error");
  if (error == value->end()) return std::nullopt;
  if (error->is_string()) return error->get<std::string>();
  if (error->is_object()) {
    const auto message = error->find("message");
    if (message != error->end() && message->is_string()) return message->get<std::string>();
  }
  return std::nullopt;
}

records::PeerError refusal_for_status(long status, std::string message) {
  if (status == 400) return peer_error(PeerErrorKind::invalid_request, std::move(message), false);
  if (status == 401 || status == 403) return peer_error(PeerErrorKind::auth_failed, std::move(message), false);
  if (status == 404) return peer_error(PeerErrorKind::not_found, std::move(message), false);
  if (status == 409 && core::ascii_lower(message).find("compression") != std::string::npos) {
    return peer_error(PeerErrorKind::compression_conflict, std::move(message), true);
  }
  if (status >= 500 && status <= 599) return peer_error(PeerErrorKind::offline, std::move(message), true);
  return peer_error(PeerErrorKind::remote_failure, std::move(message), false);
}

boost::asio::awaitable<std::expected<json::Value, records::PeerError>> exchange(const PeerSettings& settings,
                                                                              const PeerTarget& target,
                                                                              std::string_view path,
                                                                              std::string method, std::string body,
                                                                              std::chrono::milliseconds timeout) {
  const http::ClientOptions options = build_peer_client(settings, timeout);
  auto url = peer_endpoint_url(target, path);
  if (!url) co_return std::unexpected(std::move(url.error()));
  http::ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(*url);
  request.headers.emplace_back("Authorization", "Bearer " + target.token);
  if (request.method == "POST") {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  auto response = co_await http::fetch_detailed(std::move(request), options);
  if (!response) {
    if (response.error().oversized) co_return std::unexpected(oversized_reply());
    // The client itself could not be made or started: nothing was tried.
    if (response.error().error.code == core::ErrorCode::unavailable && !response.error().connection) {
      co_return std::unexpected(peer_error(PeerErrorKind::remote_failure, "peer client unavailable", true));
    }
    co_return std::unexpected(classify_peer_send_error(response.error(), target.name));
  }
  co_return decode_peer_response(*response);
}

}  // namespace

http::ClientOptions build_peer_client(const PeerSettings& settings, std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.connect_timeout = settings.connect_timeout;
  options.total_timeout = timeout;
  options.follow_redirects = false;
  options.max_body = kPeerReplyCap;
  http::apply_tls_ca_setting(options, settings.ca_file);
  return options;
}

std::expected<std::string, records::PeerError> peer_endpoint_url(const PeerTarget& target, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  const auto url = http::parse_whatwg_url_with_base(path, std::string_view(target.url));
  if (!url) {
    return std::unexpected(
        peer_error(PeerErrorKind::protocol_mismatch, "peer endpoint URL could not be constructed", false));
  }
  return url->href();
}

boost::asio::awaitable<std::expected<json::Value, records::PeerError>> peer_get_json(const PeerSettings& settings,
                                                                                   const PeerTarget& target,
                                                                                   std::string_view path) {
  co_return co_await exchange(settings, target, path, "GET", std::string(), settings.request_timeout);
}

boost::asio::awaitable<std::expected<json::Value, records::PeerError>> peer_post_json(
    const PeerSettings& settings, const PeerTarget& target, std::string_view path, const json::Value& body,
    std::chrono::milliseconds timeout) {
  co_return co_await exchange(settings, target, path, "POST", json::to_text(body), timeout);
}

std::expected<json::Value, records::PeerError> decode_peer_response(const http::ClientResponse& response) {
  const std::string text =
      core::decode_web_text(response.body, response.headers.get("content-type").value_or(std::string_view{}));
  std::optional<json::Value> value;
  if (auto parsed = json::parse(text)) value = std::move(*parsed);
  const long status = response.status;
  if (status >= 200 && status <= 299) {
    if (!value) {
      return std::unexpected(
          peer_error(PeerErrorKind::protocol_mismatch, "peer returned a non-JSON or non-object response", false));
    }
    return std::move(*value);
  }
  auto message = peer_message(value);
  return std::unexpected(
      refusal_for_status(status, message ? std::move(*message) : fmt::format("peer returned HTTP {}", status)));
}

records::PeerError classify_peer_send_error(const http::FetchFailure& failure, std::string_view peer_name) {
  if (failure.error.code == core::ErrorCode::timeout) {
    return peer_error(PeerErrorKind::timeout, fmt::format("Tovrin peer '{}' timed out", peer_name), true);
  }
  if (failure.connection) {
    return peer_error(PeerErrorKind::nat_unreachable,
                      fmt::format("Tovrin peer '{}' is unreachable from Ombrel; verify its outbound dial target, "
                                  "tunnel, or NAT route",
                                  peer_name),
                      true);
  }
  return peer_error(PeerErrorKind::offline, fmt::format("Tovrin peer '{}' is offline or unavailable", peer_name),
                    true);
}

}  // namespace ombrel::fleet
