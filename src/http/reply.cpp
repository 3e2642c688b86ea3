#include "http/reply.hpp"
#include "http/error_debug.hpp"

#include "http/request.hpp"
#include "json/body.hpp"
#include "json/writer.hpp"
#include "redaction/registry.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace ombrel::http {

Reply::Reply(std::uint16_t s, std::string content_type, std::string text) : status(s), body(std::move(text)) {
  headers.set("content-type", std::move(content_type));
}

std::string_view Reply::buffered_body() const {
  if (const auto* s = std::get_if<std::string>(&body)) return *s;
  if (const auto* s = std::get_if<SharedBody>(&body)) return s->view();
  return {};
}

Reply empty_reply(std::uint16_t status) { return Reply(status); }

Reply text_reply(std::uint16_t status, std::string text) {
  return Reply(status, std::string(kTextPlainUtf8), std::move(text));
}

Reply json_reply(std::string json, std::uint16_t status) {
  return Reply(status, std::string(kApplicationJson), std::move(json));
}

Reply json_value_reply(const nlohmann::json& value, std::uint16_t status) {
  return json_reply(json::dump(value), status);
}

Reply json_result_reply(std::optional<std::string> json, std::string_view error_text, std::optional<std::uint16_t> status) {
  if (json) return json_reply(std::move(*json), status.value_or(200));
  return text_reply(status.value_or(500), std::string(error_text));
}

namespace {

std::string quoted_debug_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string api_error_debug(const ApiError& e) {
  return "ApiError(" + std::to_string(e.status) + ", " + quoted_debug_text(e.message) + ")";
}

std::string api_error_record_debug(const ApiError& e) {
  return "ApiError { message: " + quoted_debug_text(e.message) + ", status: " + std::to_string(e.status) + " }";
}

Reply error_response(std::uint16_t status, std::string_view message) {
  // As every message shown to a client: paths cut to their last part.
  const std::string redacted = redaction::redact_text(message, redaction::PathPolicy::Basename, true).text;
  message = redacted;
  std::string body;
  body.reserve(message.size() + 12);
  body += "{\"error\":";
  json::append_quoted(body, message);
  body += '}';
  return json_reply(std::move(body), status);
}

Reply body_rejection_reply(const json::BodyRejection& rejection) {
  return text_reply(static_cast<std::uint16_t>(rejection.status), rejection.body);
}

Reply websocket_upgrade(const Request& request, WebSocketSession session) {
  if (!request.websocket_upgrade_requested) {
    return text_reply(400, "Expected a WebSocket upgrade request");
  }
  Reply reply(101);
  reply.body = UpgradeBody{std::move(session), {}};
  return reply;
}

}  // namespace ombrel::http
