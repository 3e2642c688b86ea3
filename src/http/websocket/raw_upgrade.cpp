#include "http/websocket/raw_upgrade.hpp"

#include "core/text/encoding.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace ombrel::http {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string websocket_accept(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
  return core::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

bool is_header_value(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::optional<Reply> raw_websocket_upgrade_refusal(const Request& request) {
  auto key = request.headers.get("sec-websocket-key");
  auto version = request.headers.get("sec-websocket-version");
  bool valid_key = false;
  if (key) {
    auto decoded = core::base64_decode(*key);
    valid_key = decoded && decoded->size() == 16;
  }
  if (!request.websocket_upgrade_requested || !valid_key || version != "13") {
    return text_reply(400, "Expected a WebSocket upgrade request");
  }
  return std::nullopt;
}

Reply raw_websocket_upgrade(const Request& request, std::string_view subprotocol, RawUpgradeSession session) {
  if (auto refusal = raw_websocket_upgrade_refusal(request)) return std::move(*refusal);
  if (!is_header_value(subprotocol)) return text_reply(400, "Expected a WebSocket upgrade request");
  std::string accept = websocket_accept(*request.headers.get("sec-websocket-key"));
  if (accept.empty()) return text_reply(500, "Internal Server Error");
  Reply reply(101);
  reply.headers.set("upgrade", "websocket");
  reply.headers.set("sec-websocket-accept", std::move(accept));
  if (!subprotocol.empty()) reply.headers.set("sec-websocket-protocol", std::string(subprotocol));
  reply.body = UpgradeBody{{}, std::move(session)};
  return reply;
}

}  // namespace ombrel::http
