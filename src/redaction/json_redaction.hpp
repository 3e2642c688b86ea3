#pragma once

// Redaction of whole JSON values.
//
// - `sanitize_json_for_display`: for JSON shown or sent to a client (every
//   JSON reply passes it at the reply boundary). Masks members whose names
//   say they hold a secret, redacts every string, gives identifier and
//   timestamp values a lighter pass, re-sanitises JSON embedded in a string
//   and lets safe media data URLs through unchanged.
// - `redact_json_strings`: every string through `redact_text`, nothing else.
// - `redact_sensitive_json_keys`: values of OAuth, cookie and authorization
//   members become "[redacted]".
//
// None of them fails; where a string is beyond the limits of `redact_text`
// its limit text takes the string's place.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "redaction/registry.hpp"

namespace ombrel::redaction {

// Nesting bound for JSON this module parses (reply bodies, JSON embedded in
// strings). It keeps the recursive sanitiser and writer well inside a
// thread's stack; the service's own reader admits 128 levels, and replies
// wrap stored values in a few more. Embedded documents share the budget of
// the document they sit in.
inline constexpr std::size_t kMaxJsonNesting = 512;

nlohmann::json sanitize_json_for_display(nlohmann::json value,
                                         std::optional<std::string_view> member_name = std::nullopt);
void sanitize_json_for_display_in_place(nlohmann::json& value,
                                        std::optional<std::string_view> member_name = std::nullopt);
// The same rules for a value whose members keep the order they were
// inserted in (a record written in declaration order); the order stays.
nlohmann::ordered_json sanitize_ordered_json_for_display(nlohmann::ordered_json value);

nlohmann::json redact_json_strings(nlohmann::json value, PathPolicy policy);
nlohmann::json redact_sensitive_json_keys(nlohmann::json value);

// Member-name tests, exposed for the tables in tests and for callers that
// must agree with the sanitiser.
bool is_secret_member_name(std::string_view name);     // token, password, apikey, secret, passwd
bool is_sensitive_member_name(std::string_view name);  // code, state, cookie, id_token, ...

// A Base64 data URL of a media type that is safe to show (no SVG, HTML or
// XML), canonical, and at most 8 MiB decoded.
bool is_safe_media_data_url(std::string_view text);

// One complete JSON text (white space around it allowed) as a value, or
// nothing when it is not one or nests deeper than `max_nesting`. A leading
// byte-order mark is not JSON.
std::optional<nlohmann::json> parse_json_text(std::string_view text, std::size_t max_nesting = kMaxJsonNesting);

// One JSON text in, its sanitised compact form out: the same text as
// write_compact_json(sanitize_json_for_display(*parse_json_text(text),
// member_name)), produced in one pass without building a value (the reply
// boundary's path). Nothing when `text` is not one JSON value or nests
// deeper than `max_nesting`.
std::optional<std::string> sanitize_json_text_for_display(std::string_view text,
                                                          std::optional<std::string_view> member_name = std::nullopt,
                                                          std::size_t max_nesting = kMaxJsonNesting);

// A member of the top-level object whose string value is written as it was
// read when `keep` accepts it (and sanitised like any other otherwise).
struct KeptTopMember {
  std::string_view name;
  bool (*keep)(std::string_view value);
};
// The same pass over a whole document, keeping that member.
std::optional<std::string> sanitize_json_text_for_display(std::string_view text, const KeptTopMember& kept);

// The service's compact form (json/writer.hpp): no white space, object
// members in byte order, only the quotation mark, backslash and control
// characters escaped, floating-point numbers in their shortest form.
std::string write_compact_json(const nlohmann::json& value);

}  // namespace ombrel::redaction
