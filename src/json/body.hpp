#pragma once

// Reading a request's JSON body into a record, with the plain-text replies
// for bodies that do not read. Pure: the HTTP layer passes in the
// Content-Type header and the buffered body, and sends the rejection as it
// is (status and a text/plain body).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace ombrel::json {

struct BodyRejection {
  unsigned status = 400;
  std::string body;  // plain text
};

inline constexpr std::string_view kJsonContentTypeRequired = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBufferFailurePrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";
inline constexpr std::string_view kSyntaxFailurePrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kDataFailurePrefix = "Failed to deserialize the JSON body into the target type: ";

// application/json, or any media type whose subtype ends in "+json";
// parameters allowed; type and subtype compared without regard to case.
bool is_json_content_type(std::string_view content_type);

// 415: no JSON content type (or no Content-Type at all).
BodyRejection not_json_content_type();
// 413: the body is longer than the route allows.
BodyRejection body_too_large();
// 400: the body could not be received whole; `error` is the receiver's text.
BodyRejection body_not_received(std::string_view error);
// 400 for a syntax error or an early end, 422 (with the path to the failing
// value when there is one) for JSON that does not fit the record.
BodyRejection body_read_rejection(const ReadError& e);

template <class T>
std::expected<T, BodyRejection> read_json_body(std::optional<std::string_view> content_type, std::string_view body) {
  if (!content_type || !is_json_content_type(*content_type)) return std::unexpected(not_json_content_type());
  auto out = from_text<T>(body);
  if (!out) return std::unexpected(body_read_rejection(out.error()));
  return std::move(*out);
}

}  // namespace ombrel::json
