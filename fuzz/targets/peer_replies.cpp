// A fleet peer's reply as the service decodes it: the body's charset (a
// byte-order mark, the Content-Type's charset label, else UTF-8) and the
// JSON value or the refusal the reply stands for. The first byte picks the
// reply's status from a table; the first line after it is the Content-Type,
// the rest the body. Beyond "no crash" it checks that
// - decoding always gives valid UTF-8; UTF-8 is decoded as the lossy UTF-8
//   decoder does, with or without its mark; windows-1252 leaves ASCII as it
//   is; text written as UTF-16 with a mark decodes back to itself whatever
//   the Content-Type says;
// - a 2xx reply gives exactly the JSON value of its decoded text, or the
//   protocol refusal when there is none; any other status gives the kind
//   its status maps to, with the peer's own message or the status line.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "core/text/web_text.hpp"
#include "fleet/peers/peer_client.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"

namespace {

using namespace ombrel;
using records::PeerErrorKind;

constexpr long kStatuses[] = {200, 201, 204, 299, 100, 199, 300, 302, 400, 401, 403, 404, 409, 429, 500, 599, 600};

std::string utf16_with_mark(std::string_view text, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  auto unit = [&](char16_t u) {
    const char hi = static_cast<char>(u >> 8);
    const char lo = static_cast<char>(u & 0xFF);
    out.push_back(big_endian ? hi : lo);
    out.push_back(big_endian ? lo : hi);
  };
  for (std::size_t at = 0; at < text.size();) {
    const auto step = core::utf8_decode_at(text, at);
    at += step.length;
    const char32_t c = step.scalar;
    if (c < 0x10000) {
      unit(static_cast<char16_t>(c));
    } else {
      unit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      unit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

void decoding(std::string_view content_type, std::string_view body) {
  const std::string decoded = core::decode_web_text(body, content_type);
  FUZZ_CHECK(core::is_valid_utf8(decoded));
  const bool utf8_mark = body.starts_with("\xEF\xBB\xBF");
  const bool utf16_mark = body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF");
  if (utf8_mark) FUZZ_CHECK(decoded == core::utf8_lossy(body.substr(3)));
  if (!utf8_mark && !utf16_mark) {
    const auto charset = core::content_type_charset(content_type);
    const auto encoding = charset ? core::web_encoding_for_label(*charset) : std::nullopt;
    if (!encoding || *encoding == "UTF-8") FUZZ_CHECK(decoded == core::utf8_lossy(body));
    if (encoding == "windows-1252" && is_ascii(body)) FUZZ_CHECK(decoded == body);
  }
  const std::string text = core::utf8_lossy(body);
  for (bool big_endian : {false, true}) {
    FUZZ_CHECK(core::decode_web_text(utf16_with_mark(text, big_endian), content_type) == text);
  }
}

PeerErrorKind kind_for(long status, std::string_view message) {
  if (status == 400) return PeerErrorKind::invalid_request;
  if (status == 401 || status == 403) return PeerErrorKind::auth_failed;
  if (status == 404) return PeerErrorKind::not_found;
  if (status == 409 && core::ascii_lower(message).find("compression") != std::string::npos) {
    return PeerErrorKind::compression_conflict;
  }
  if (status >= 500 && status <= 599) return PeerErrorKind::offline;
  return PeerErrorKind::remote_failure;
}

std::optional<std::string> own_message(const std::optional<json::Value>& value) {
  if (!value || !value->is_object() || !value->contains("error")) return std::nullopt;
  const auto& error = (*value)["error"];
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object() && error.contains("message") && error["message"].is_string()) {
    return error["message"].get<std::string>();
  }
  return std::nullopt;
}

void reply(long status, std::string_view content_type, std::string_view body) {
  http::ClientResponse response;
  response.status = status;
  response.body = std::string(body);
  if (!content_type.empty()) response.headers.add("Content-Type", std::string(content_type));
  const auto result = fleet::decode_peer_response(response);
  std::optional<json::Value> value;
  if (auto parsed = json::parse(core::decode_web_text(body, content_type))) value = std::move(*parsed);
  if (status >= 200 && status <= 299) {
    if (value) {
      FUZZ_CHECK(result.has_value() && json::dump(*result) == json::dump(*value));
    } else {
      FUZZ_CHECK(!result && result.error().kind == PeerErrorKind::protocol_mismatch && !result.error().retryable);
    }
    return;
  }
  FUZZ_CHECK(!result.has_value());
  const std::string message = own_message(value).value_or("peer returned HTTP " + std::to_string(status));
  FUZZ_CHECK(result.error().message == message);
  FUZZ_CHECK(result.error().kind == kind_for(status, message));
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const long status = kStatuses[data[0] % std::size(kStatuses)];
  const auto [content_type, body] = fuzz::split_first_line(fuzz::as_text(data + 1, size - 1));
  decoding(content_type, body);
  reply(status, content_type, body);
  return 0;
}
